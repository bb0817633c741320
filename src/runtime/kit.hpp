// The class kit: native callables that behave like Python functions, classes
// built through Python's own metaclasses, and the table of module bodies that
// the package's import hook serves.
//
// A native function is a C++ function whose first parameter is its *state*
// (for module-level functions and methods: the defining module's globals)
// followed by one parameter per entry of its Python signature:
//
//     py::object add(py::dict g, py::object a, py::object b);
//     kit::def<&add>(g, "add", "(a, b=0)");
//
// Parameters are py::object (or py::dict/py::tuple/py::str/py::handle, or a
// C++ type pybind11 can convert); `*args` arrives as a tuple and `**kwargs` as
// a dict. The result may be a py::object, any convertible C++ value, void
// (None) or an aio::Task (a coroutine object; such functions are marked as
// coroutine functions for `inspect`).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/aio.hpp"

namespace vt::kit {

namespace py = pybind11;

// ---------------------------------------------------------------- signatures

enum class Kind : int { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

struct Param {
    py::str name;
    Kind kind;
    py::object default_;    // null when required
    py::object annotation;  // null when none
};

// A parsed signature such as "(self, code: str, timeout: int = 30, *, stage, **kw)".
// Defaults may be literals (None, True, False, integers, floats, quoted strings)
// or "?" placeholders filled, in order, from `extras`; annotations may be
// names of builtins or "?" placeholders (sharing the same `extras` sequence).
struct Signature {
    std::vector<Param> params;
    py::object return_annotation;  // null when none
    static Signature parse(std::string_view text, std::vector<py::object> extras = {});
    py::object to_inspect() const;  // an inspect.Signature
};

// ---------------------------------------------------------------- native calls

struct Call {
    py::handle state;
    PyObject* const* slots;  // one per parameter, in signature order (borrowed)
    size_t size;
    py::handle qualname;  // the function's, which names the coroutines it makes
    py::handle operator[](size_t i) const { return slots[i]; }
};

using Thunk = py::object (*)(Call&);

template <class T>
T from_slot(py::handle h) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, py::handle>) {
        return h;
    } else if constexpr (std::is_base_of_v<py::handle, U>) {
        return py::reinterpret_borrow<U>(h);
    } else {
        return h.cast<U>();
    }
}

template <class R>
py::object to_result(R&& r, py::handle qualname = py::handle()) {
    using U = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<U, aio::Task>) {
        return aio::to_python(std::move(r), qualname);
    } else if constexpr (std::is_base_of_v<py::handle, U>) {
        return py::reinterpret_borrow<py::object>(r);
    } else {
        return py::cast(std::forward<R>(r));
    }
}

template <class F>
struct FnTraits;
template <class R, class S, class... A>
struct FnTraits<R (*)(S, A...)> {
    using result = R;
    using state = S;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
    static constexpr bool is_async = std::is_same_v<R, aio::Task>;
};

template <auto F>
py::object thunk(Call& c) {
    using T = FnTraits<decltype(F)>;
    return [&]<size_t... I>(std::index_sequence<I...>) -> py::object {
        if constexpr (std::is_void_v<typename T::result>) {
            F(from_slot<typename T::state>(c.state),
              from_slot<std::tuple_element_t<I, typename T::args>>(c[I])...);
            return py::none();
        } else {
            return to_result(F(from_slot<typename T::state>(c.state),
                               from_slot<std::tuple_element_t<I, typename T::args>>(c[I])...),
                             c.qualname);
        }
    }(std::make_index_sequence<T::arity>{});
}

struct FunctionInfo {
    std::string name;
    std::string qualname;
    py::object module;  // module name (str)
    const char* doc = nullptr;
    bool is_async = false;
    bool returns_task = false;  // set by function<F>: F is a C++ coroutine (its call runs no body code)
};

// Creates a native function object. `arity` is checked against the signature.
py::object make_function(Thunk thunk, size_t arity, Signature sig, py::handle state, const FunctionInfo& info);

template <auto F>
py::object function(py::handle state, const FunctionInfo& info, Signature sig) {
    using T = FnTraits<decltype(F)>;
    FunctionInfo i = info;
    i.is_async = i.is_async || T::is_async;
    i.returns_task = T::is_async;
    return make_function(&thunk<F>, T::arity, std::move(sig), state, i);
}

// A native function like `model` (a native function: same code, signature,
// names and attributes) over another state. Costs about as much as making a
// Python closure: nothing is parsed or built but the object and its __dict__.
py::object with_state(py::handle model, py::handle state);

// A native function running F over `state`, for makers that hand out a fresh
// one per call (a callback carrying one call's state). The first call makes a
// model from `make_info()` and `sig`, kept for the life of the process; every
// call returns with_state(model, state). `make_info` and `sig` must describe
// the same function on every call.
template <auto F, class MakeInfo>
py::object closure(py::handle state, MakeInfo&& make_info, std::string_view sig) {
    static PyObject* model = nullptr;  // GIL held: made once
    if (!model) model = function<F>(py::none(), make_info(), Signature::parse(sig)).release().ptr();
    return with_state(model, state);
}

// Defines a module-level function in the module whose globals are `g`.
template <auto F>
py::object def(py::dict g, const char* name, std::string_view sig, const char* doc = nullptr,
               std::vector<py::object> extras = {}) {
    FunctionInfo info{name, name, g["__name__"], doc};
    py::object fn = function<F>(g, info, Signature::parse(sig, std::move(extras)));
    g[name] = fn;
    return fn;
}

// True for objects created by make_function.
bool is_native_function(py::handle obj);
// True when `obj` is a native function running F: lets a hot path see that a
// module-level helper is still the module's own (not replaced by a patch) and
// do its work in place.
bool runs_thunk(py::handle obj, Thunk thunk);
template <auto F>
bool is_function_of(py::handle obj) {
    return runs_thunk(obj, &thunk<F>);
}

// `super()` as written inside a method: the proxy over `obj` (an instance, or
// a class in a class method) starting after the class that defines the native
// method now running. Only in the synchronous part of a method: a coroutine
// body runs after its function has returned.
py::object super_(py::handle obj);

// ---------------------------------------------------------------- classes

enum Flags : unsigned {
    None = 0,
    Abstract = 1u << 0,
    ClassMethod = 1u << 1,
    StaticMethod = 1u << 2,
    Property = 1u << 3,
    Async = 1u << 4,
    // Set on the class after it was created (for metaclasses that inspect the
    // namespace, such as pydantic's).
    AfterCreation = 1u << 5,
};
inline Flags operator|(Flags a, Flags b) { return static_cast<Flags>(unsigned(a) | unsigned(b)); }

class ClassBuilder {
public:
    ClassBuilder(py::dict g, std::string name, py::tuple bases = py::tuple(), const char* doc = nullptr);

    template <auto F>
    ClassBuilder& def(const char* name, std::string_view sig, const char* doc = nullptr, Flags flags = None,
                      std::vector<py::object> extras = {}) {
        FunctionInfo info{name, qualname_ + "." + name, module_, doc};
        py::object fn = function<F>(g_, info, Signature::parse(sig, std::move(extras)));
        return add(name, fn, flags);
    }
    // A read-only property computed by F(g, self).
    template <auto F>
    ClassBuilder& property(const char* name, const char* doc = nullptr, Flags flags = None) {
        return def<F>(name, "(self)", doc, flags | Property);
    }
    // Plain class attribute.
    ClassBuilder& attr(const char* name, py::handle value, Flags flags = None);
    // Adds an already made function (setting its qualname) with the given flags.
    ClassBuilder& add(const char* name, py::object fn, Flags flags);

    py::dict& ns() { return ns_; }
    const std::string& qualname() const { return qualname_; }

    // Calls `metaclass(name, bases, ns, **kwds)`, sets the attributes to be set
    // after creation, binds the class in the module globals and returns it.
    py::object build(py::handle metaclass = py::handle(), py::dict kwds = py::dict(), bool bind = true);

private:
    py::dict g_;
    std::string name_;
    std::string qualname_;
    py::object module_;
    py::tuple bases_;
    py::dict ns_;
    std::vector<std::pair<std::string, py::object>> after_;
    std::vector<py::object> natives_;  // functions whose defining class is set by build()
};

// Builds the pydantic model that `b` describes (`metaclass` being pydantic's
// model metaclass) with pydantic's deferred build: the fields are known at
// once, the validator and serializer are made on the model's first use, so
// defining it costs little at import. The class keeps the configuration it
// was given (`model_config` lists no deferral unless `b` asked for one).
py::object build_model(ClassBuilder& b, py::handle metaclass);

// A string enumeration (enum.StrEnum) or plain enumeration (enum.Enum) with
// the given members in order, bound in the module globals.
py::object make_enum(py::dict g, const char* name, const char* base,
                     std::initializer_list<std::pair<const char*, py::object>> members,
                     const char* doc = nullptr);

// A plain class holding constants, bound in the module globals.
py::object make_namespace(py::dict g, const char* name, const char* doc,
                          std::initializer_list<std::pair<const char*, py::object>> members);

// ---------------------------------------------------------------- helpers

// Python truth of an object (`bool(obj)`), raising what `__bool__` raises.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// Python's rich comparison `a <op> b` (op: Py_LT, Py_LE, Py_EQ, ...).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// Raises NotImplementedError without a message (an abstract body).
[[noreturn]] inline void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// For a module whose optional dependency failed to import: rethrows `e`
// unless it is an ImportError, else raises ImportError(`hint`) from it.
[[noreturn]] void raise_missing_dependency(py::error_already_set& e, const char* hint);

// Reads a module-level name at call time (NameError when absent).
py::object global(py::handle g, const char* name);
// A module-level name whose value is made on first use instead of by the
// module body: `make(inputs)` runs when the name is first read, as a module
// attribute (through the module's __getattr__) or by `global`, and the value
// is then stored in the module's globals like any other name, so tests and
// hosts can read and patch it. For costly values that importing should not
// pay for; `inputs` holds what the body would have used to make it.
using LazyMaker = py::object (*)(py::tuple inputs);
void lazy(py::dict g, const char* name, LazyMaker make, py::tuple inputs = py::tuple());
// A lazy name bound to `module.attr` (to the module itself when `attr` is
// null), imported on first use: for heavy dependencies that only calls need.
void lazy_import(py::dict g, const char* name, const char* module, const char* attr = nullptr);
// The interned str for `name`, made on first use and kept for the life of the
// process, so a lookup with it neither builds nor hashes a fresh string. Meant
// for names written in the code (a bounded set); `global` uses it, and hot
// paths can use it for attributes: `obj.attr(kit::interned("values"))`.
py::handle interned(const char* name);
// Reads an attribute of a module (imported when not yet loaded).
py::object import_attr(const char* module, const char* attr);
// `template.format(*args)` with Python's own formatting rules.
template <class... A>
py::str format(py::handle tmpl, A&&... args) {
    return py::str(tmpl.attr("format")(std::forward<A>(args)...));
}
// `a, b, ... = obj`: exactly `n` items of an iterable, with the host's errors
// for a non-iterable and for too few or too many items.
std::vector<py::object> unpack(py::handle obj, size_t n);
// `fn(*args, **kwargs)` straight through the host's call protocol: `args` is a
// tuple (or null for none), `kwargs` a dict with string keys (or null). Use it
// on hot paths in place of pybind11's `fn(*args, **kwargs)`, which collects
// keyword arguments one at a time through generic attribute calls.
py::object call(py::handle fn, py::handle args, py::handle kwargs = py::handle());
// Calls a method through the instance, so overrides in subclasses are used.
template <class... A>
py::object call_method(py::handle obj, const char* name, A&&... args) {
    return obj.attr(name)(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- module table

using ModuleBody = void (*)(py::module_ m, py::dict g);
struct ModuleEntry {
    const char* name;
    bool package;
    ModuleBody body;
};
const std::vector<ModuleEntry>& modules();
struct RegisterModule {
    RegisterModule(const char* name, bool package, ModuleBody body);
};

// Installs the import hook that serves the module table (once per process).
void install_finder(py::module_& root);
// The `__path__` entry of a package of the tree (after install_finder).
py::object path_entry(const char* package);
void init(py::module_& root);

}  // namespace vt::kit

#define VT_CONCAT_(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_(a, b)
// Declares the body of a module of the tree:
//     VT_MODULE("vorn_tools.code_interpreter.errors", false) { ...use m and g... }
#define VT_MODULE(NAME, IS_PACKAGE)                                                          \
    static void VT_CONCAT(vt_module_body_, __LINE__)(::pybind11::module_ m, ::pybind11::dict g); \
    static ::vt::kit::RegisterModule VT_CONCAT(vt_module_reg_, __LINE__)(                    \
        NAME, IS_PACKAGE, &VT_CONCAT(vt_module_body_, __LINE__));                            \
    static void VT_CONCAT(vt_module_body_, __LINE__)([[maybe_unused]] ::pybind11::module_ m, \
                                                     [[maybe_unused]] ::pybind11::dict g)
