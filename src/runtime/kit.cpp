/*
 * Supports Python modules whose bodies are written in C++. It parses textual signatures into
 * parameter lists and wraps C++ thunks in a native function type that binds vectorcall arguments
 * with the interpreter's own error messages. It also builds classes, enums and namespaces, makes
 * module globals lazily on first access, and serves registered module bodies through a meta-path
 * finder and a path hook. make_function owns a SigData that with_state copies share through their
 * model reference. ClassBuilder::build records each native method's class, which super_ reads
 * through a thread-local that every synchronous call sets.
 */
#include "runtime/kit.hpp"

#include <pybind11/detail/exception_translation.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vt::kit {

// ============================================================ signatures

namespace {

// Narrows the view in place, so the result points into the caller's storage. The cast to unsigned
// char keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits at top-level commas (quotes and brackets respected).
std::vector<std::string_view> split_params(std::string_view s) {
    // Example: "a, b=(1, 2), c='x,y'" splits into "a", "b=(1, 2)" and "c='x,y'", because the inner
    // commas sit inside brackets or quotes.
    std::vector<std::string_view> out;
    // Counts the brackets currently open, of any of the three kinds; only commas at depth zero
    // separate parameters.
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // Inside a quote, a backslash skips the next character, so an escaped quote does not
            // close the string.
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The tail is kept only when non-empty, so "" gives no parameters and "a," gives just "a".
    auto last = trim(s.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

// Turns default-value text into a Python object. The shared counter `next` hands out the extras in
// the order placeholders appear, so "(x: ?, y=?)" with extras [int, 0] gives x the annotation int
// and y the default 0.
py::object literal(std::string_view text, std::vector<py::object>& extras, size_t& next) {
    text = trim(text);
    if (text == "?") {
        if (next >= extras.size()) throw std::logic_error("signature placeholder without a value");
        return extras[next++];
    }
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    // Quoted text is taken verbatim between the quotes; escape sequences are not processed.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        return py::str(std::string(text.substr(1, text.size() - 2)));
    }
    std::string s(text);
    // Any '.', 'e' or 'E' makes the text a float: "1e3" becomes 1000.0, while "-5" falls through
    // to an integer parsed in base 10.
    bool is_float = s.find_first_of(".eE") != std::string::npos;
    if (is_float) return py::float_(std::stod(s));
    return py::reinterpret_steal<py::object>(PyLong_FromString(s.c_str(), nullptr, 10));
}

// Annotations other than "?" and "None" are looked up by name in the builtins module, so only
// builtin names such as int or str resolve here.
py::object annotation(std::string_view text, std::vector<py::object>& extras, size_t& next) {
    text = trim(text);
    if (text == "?") {
        if (next >= extras.size()) throw std::logic_error("signature placeholder without a value");
        return extras[next++];
    }
    if (text == "None") return py::none();
    py::object builtins = py::module_::import("builtins");
    return builtins.attr(std::string(text).c_str());
}

}  // namespace

// Accepts text such as "(self, a, /, b: int = 1, *args, c, **kw) -> str". Placeholders "?" are
// filled from `extras` in text order, with the return annotation taking the last one.
Signature Signature::parse(std::string_view text, std::vector<py::object> extras) {
    Signature sig;
    size_t next = 0;
    text = trim(text);
    std::string_view ret;
    // The arrow counts only when the last ')' lies before it, so an "->" inside a default such as
    // "(a='->')" is not taken as a return annotation.
    if (auto arrow = text.rfind("->"); arrow != std::string_view::npos && text.rfind(')') < arrow) {
        ret = trim(text.substr(arrow + 2));
        text = trim(text.substr(0, arrow));
    }
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        throw std::logic_error("signature must be parenthesised: " + std::string(text));
    }
    bool kw_only = false;
    for (std::string_view part : split_params(text.substr(1, text.size() - 2))) {
        // A bare "/" turns every parameter listed so far into a positional-only one.
        if (part == "/") {
            for (auto& p : sig.params) p.kind = Kind::PositionalOnly;
            continue;
        }
        // A bare "*" makes each parameter after it keyword-only; it adds no parameter itself.
        if (part == "*") {
            kw_only = true;
            continue;
        }
        Param p;
        p.kind = kw_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword;
        if (part.starts_with("**")) {
            p.kind = Kind::VarKeyword;
            part.remove_prefix(2);
        } else if (part.starts_with("*")) {
            p.kind = Kind::VarPositional;
            kw_only = true;
            part.remove_prefix(1);
        }
        std::string_view name = part, ann, def;
        // name[: annotation][= default]; the annotation never holds '='.
        if (auto eq = part.find('='); eq != std::string_view::npos) {
            name = part.substr(0, eq);
            def = part.substr(eq + 1);
        }
        if (auto colon = name.find(':'); colon != std::string_view::npos) {
            ann = name.substr(colon + 1);
            name = name.substr(0, colon);
        }
        // Names are interned so bind_args can usually match a keyword by pointer before comparing
        // text.
        p.name = py::reinterpret_steal<py::str>(
            PyUnicode_InternFromString(std::string(trim(name)).c_str()));
        // The annotation is parsed before the default, which fixes the order in which both consume
        // placeholders.
        if (!ann.empty()) p.annotation = annotation(ann, extras, next);
        if (!def.empty()) p.default_ = literal(def, extras, next);
        sig.params.push_back(std::move(p));
    }
    if (!ret.empty()) sig.return_annotation = annotation(ret, extras, next);
    return sig;
}

namespace {

// The inspect.Signature of a parameter list; made on first request only, so
// that defining native functions does not load `inspect`.
py::object inspect_signature(const std::vector<Param>& params, py::handle return_annotation) {
    // Parameter.empty stands for "no default" and "no annotation", as inspect expects.
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list items;
    // Indexed by the numeric Kind value, so this order has to follow the declaration order of
    // Kind.
    static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                  "VAR_KEYWORD"};
    for (const Param& p : params) {
        py::dict kw;
        kw["default"] = p.default_ ? p.default_ : empty;
        kw["annotation"] = p.annotation ? p.annotation : empty;
        items.append(Parameter(p.name, Parameter.attr(kinds[int(p.kind)]), **kw));
    }
    py::dict kw;
    kw["return_annotation"] =
        return_annotation ? py::reinterpret_borrow<py::object>(return_annotation) : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(items, **kw);
}

}  // namespace

// Builds a fresh inspect.Signature on each call; nothing is cached here.
py::object Signature::to_inspect() const { return inspect_signature(params, return_annotation); }

// ============================================================ native functions

namespace {

// Binding data derived once from a parameter list in make_function; with_state copies point at the
// same instance.
struct SigData {
    std::vector<Param> params;
    py::object return_annotation;  // null when none
    // Arguments up to this count may be given by position; any beyond go to *args or are an error.
    Py_ssize_t n_positional = 0;  // positional-only + positional-or-keyword
    // Index of the *args parameter, or -1 when there is none; var_kw is the same for **kwargs.
    Py_ssize_t var_pos = -1;
    Py_ssize_t var_kw = -1;
    bool positional_only_call = false;  // every parameter can be filled by position, none collects
};

// Instance layout of the native function type. The vectorcall pointer, dict and weak-reference
// list are found through the offsets published in fn_members.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Made on demand by dict_of and filled with the names, the doc and, later, __signature__.
    PyObject* dict;
    PyObject* weakreflist;
    // Handed to the thunk with every call; null when the function was made without state.
    PyObject* state;
    PyObject* qualname;  // cached for error messages and coroutine names
    // The C++ entry point, which receives the bound arguments as a Call.
    Thunk thunk;
    SigData* sig;
    bool is_async;
    // __signature__ (an inspect.Signature) is made on first request: building
    // it needs `inspect`, which module bodies would otherwise load at import.
    bool signature_pending;
    // When set, a call runs without an owner scope and its result keeps its own coroutine name.
    bool returns_task;
    PyObject* owner;  // the class whose body defines this function, when there is one
    PyObject* model;  // the function whose signature data this one shares (which owns it), or null
};

// Created once by fn_type; until then is_native_function answers false for every object.
PyTypeObject* g_fn_type = nullptr;

// The class defining the native function running right now (GIL held, so one
// per thread suffices); what `super()` without arguments would use.
thread_local PyObject* t_current_owner = nullptr;

// Set while the synchronous part of a native function runs. A C++ coroutine's
// call only builds its frame (the body runs later, where `super_` is not
// available), so it needs no scope.
struct OwnerScope {
    // Saves the previous owner and restores it in the destructor. Nested native calls therefore
    // each see their own class, and the outer one gets its class back on return, even when an
    // exception escapes.
    bool active;
    PyObject* saved = nullptr;
    OwnerScope(PyObject* owner, bool active) : active(active) {
        if (!active) return;
        saved = t_current_owner;
        t_current_owner = owner;
    }
    ~OwnerScope() {
        if (active) t_current_owner = saved;
    }
};

// Functions with up to this many parameters bind into a stack array; larger ones allocate.
constexpr size_t kInlineSlots = 12;

// Joins names the way the interpreter's messages do: ['a'] gives 'a', two give 'a' and 'b', and
// three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds vectorcall arguments to the signature, with the host's messages for
// bad calls. Fills `slots` (borrowed references, except the var-args
// containers which are owned by `owned`).
bool bind_args(FnObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
               py::object* owned) {
    // On success every slot from 0 to n-1 is non-null, which is what the thunk relies on.
    const SigData& s = *f->sig;
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = nullptr;
    PyObject* qn = f->qualname;  // named in the error messages

    // Too many positional arguments with no *args. Example: "(a, b=1)" called with three gives
    // required 1 of 2, so the message reads "takes from 1 to 2 positional arguments but 3 were
    // given".
    if (nargs > s.n_positional && s.var_pos < 0) {
        Py_ssize_t required = 0;
        for (Py_ssize_t i = 0; i < s.n_positional; ++i)
            if (!s.params[i].default_) ++required;
        if (required == s.n_positional) {
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", qn,
                         s.n_positional, s.n_positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", qn,
                         required, s.n_positional, nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    // Positional arguments fill the first slots in order; any surplus goes to the *args tuple
    // below.
    Py_ssize_t take = nargs < s.n_positional ? nargs : s.n_positional;
    for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
    if (s.var_pos >= 0) {
        // The tuple is made even when empty, so a *args parameter always receives a tuple.
        PyObject* rest = PyTuple_New(nargs > take ? nargs - take : 0);
        if (!rest) return false;
        // PyTuple_SET_ITEM steals a reference, hence the new reference for each element.
        for (Py_ssize_t i = take; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - take, Py_NewRef(args[i]));
        // The containers are held in `owned` until the call returns, while slots keep only
        // borrowed pointers.
        owned[0] = py::reinterpret_steal<py::object>(rest);
        slots[s.var_pos] = rest;
    }
    PyObject* varkw = nullptr;
    if (s.var_kw >= 0) {
        varkw = PyDict_New();
        if (!varkw) return false;
        owned[1] = py::reinterpret_steal<py::object>(varkw);
        slots[s.var_kw] = varkw;
    }
    // Keyword values follow the positional ones in the vectorcall array, in the order of kwnames.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Param& p = s.params[i];
            // *args, **kwargs and positional-only parameters can never be filled by keyword.
            if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || p.kind == Kind::PositionalOnly)
                continue;
            // The pointer test catches interned keys cheaply; the text comparison covers keys
            // built at run time.
            if (p.name.ptr() == key || PyUnicode_Compare(p.name.ptr(), key) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            // Unknown keywords go to **kwargs when it exists, even a name that matches a
            // positional-only parameter, as Python does.
            if (varkw) {
                if (PyDict_SetItem(varkw, key, value) < 0) return false;
                continue;
            }
            // Without **kwargs, a positional-only name passed by keyword gets its own message
            // instead of "unexpected".
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (s.params[i].kind == Kind::PositionalOnly && PyUnicode_Compare(s.params[i].name.ptr(), key) == 0) {
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got some positional-only arguments passed as keyword arguments: '%U'", qn,
                                 key);
                    return false;
                }
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", qn, key);
            return false;
        }
        // The slot is already taken, either by position or by an earlier keyword of the same name.
        if (slots[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", qn, key);
            return false;
        }
        slots[found] = value;
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (slots[i]) continue;
        const Param& p = s.params[i];
        // Defaults fill whatever is still empty, borrowed from the parameter list.
        if (p.default_) {
            slots[i] = p.default_.ptr();
        } else if (p.kind == Kind::KeywordOnly) {
            missing_kw.emplace_back(PyUnicode_AsUTF8(p.name.ptr()));
        } else {
            missing_pos.emplace_back(PyUnicode_AsUTF8(p.name.ptr()));
        }
    }
    // Missing positional parameters are reported before missing keyword-only ones, and only one of
    // the two groups is reported.
    if (!missing_pos.empty()) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %s", qn, missing_pos.size(),
                     missing_pos.size() == 1 ? "" : "s", quoted_list(missing_pos).c_str());
        return false;
    }
    if (!missing_kw.empty()) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required keyword-only argument%s: %s", qn,
                     missing_kw.size(), missing_kw.size() == 1 ? "" : "s", quoted_list(missing_kw).c_str());
        return false;
    }
    return true;
}

// Called for every call of a native function. It binds the arguments, runs the thunk under the
// owner scope and turns C++ exceptions into a Python error set with a null return.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FnObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t n = f->sig->params.size();
    std::array<PyObject*, kInlineSlots> inline_slots;
    std::unique_ptr<PyObject*[]> heap_slots;
    PyObject** slots = inline_slots.data();
    // More than kInlineSlots parameters: the slots go to the heap, freed when heap_slots leaves
    // scope.
    if (n > kInlineSlots) {
        heap_slots.reset(new PyObject*[n]);
        slots = heap_slots.get();
    }
    py::object owned[2];
    PyObject* const* bound = slots;
    // Fast path: every parameter can be filled by position, and none collects. A call with exactly
    // one positional argument per parameter and no keywords passes the caller's array straight
    // through, so f(a, b) called as f(1, 2) skips binding, while f(1) still goes through bind_args
    // for its error.
    if (f->sig->positional_only_call && !kwnames && static_cast<size_t>(nargs) == n) {
        bound = args;  // one argument per parameter, in order: nothing to bind
    } else if (!bind_args(f, args, nargs, kwnames, slots, owned)) {
        return nullptr;
    }
    // State and qualname are passed as borrowed handles; the function object keeps them alive for
    // the call.
    Call call{py::handle(f->state), bound, n, py::handle(f->qualname)};
    OwnerScope owner_scope(f->owner, !f->returns_task);
    try {
        py::object r = f->thunk(call);
        // A coroutine of the function's own body is named already; one it
        // hands on from elsewhere takes the function's name.
        if (f->is_async && !f->returns_task) aio::set_coroutine_name(r, f->qualname);
        return r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        vt::aio::pass_unwind();
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            vt::aio::pass_unwind();
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        }
        return nullptr;
    }
}

// Looked up on a class (obj null or None), the function is returned as is; looked up on an
// instance, it becomes a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Visits the type, because each instance holds a reference to its heap type, plus every object
// reference that can form a cycle.
int fn_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FnObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(f->dict);
    Py_VISIT(f->state);
    Py_VISIT(f->owner);
    Py_VISIT(f->model);
    return 0;
}

// Drops the dict, state and owner to break cycles. The qualname and model are released only in
// fn_dealloc.
int fn_clear(PyObject* obj) {
    auto* f = reinterpret_cast<FnObject*>(obj);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->state);
    Py_CLEAR(f->owner);
    return 0;
}

void fn_dealloc(PyObject* obj) {
    auto* f = reinterpret_cast<FnObject*>(obj);
    // Untracked first, so the collector never sees the object half torn down.
    PyObject_GC_UnTrack(obj);
    if (f->weakreflist) PyObject_ClearWeakRefs(obj);
    fn_clear(obj);
    Py_CLEAR(f->qualname);
    // The signature data belongs to the model, when there is one; the model
    // is only let go of here, so the data outlives every call of this one.
    if (f->model) {
        Py_CLEAR(f->model);
    } else {
        delete f->sig;
    }
    f->sig = nullptr;
    PyTypeObject* tp = Py_TYPE(obj);
    // The type reference is dropped only after the memory is freed, since tp_free belongs to the
    // type.
    tp->tp_free(obj);
    Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* obj) {
    auto* f = reinterpret_cast<FnObject*>(obj);
    // Reads like a Python function's repr, using the qualified name.
    return PyUnicode_FromFormat("<function %S at %p>", f->qualname, obj);
}

// __signature__ reads like an entry of the function's __dict__ that is there
// from the start; it is made on first request (a getter of the type, so every
// other attribute keeps the generic lookup).
PyObject* dict_of(FnObject* f) {
    // Returns null, with the error set, when the dict cannot be made.
    if (!f->dict) f->dict = PyDict_New();
    return f->dict;
}

// Puts __signature__ into the dict the first time it is needed, and does nothing once the pending
// flag is clear.
int make_signature(FnObject* f) {
    if (!f->signature_pending) return 0;
    PyObject* d = dict_of(f);
    if (!d) return -1;
    try {
        py::object sig = inspect_signature(f->sig->params, f->sig->return_annotation);
        // PyDict_SetDefault leaves in place any __signature__ entry the dict already has.
        f->signature_pending = false;
        if (PyDict_SetDefault(d, interned("__signature__").ptr(), sig.ptr()) == nullptr) return -1;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    return 0;
}

PyObject* no_signature(PyObject* self) {
    // Same wording as the interpreter's generic missing-attribute error.
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '__signature__'", Py_TYPE(self)->tp_name);
    return nullptr;
}

// After the lazy entry is made, it can still be absent when it was deleted or when __dict__ was
// replaced; that reads as a missing attribute.
PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FnObject*>(self);
    if (make_signature(f) < 0) return nullptr;
    if (!f->dict) return no_signature(self);
    PyObject* key = interned("__signature__").ptr();
    PyObject* v = PyDict_GetItemWithError(f->dict, key);
    if (!v) return PyErr_Occurred() ? nullptr : no_signature(self);
    return Py_NewRef(v);
}

// Assigning or deleting clears the pending flag, so the lazy entry can never overwrite a value set
// here. Example: on a fresh function, del f.__signature__ succeeds, and a second del raises
// AttributeError.
int fn_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FnObject*>(self);
    bool was_pending = f->signature_pending;
    f->signature_pending = false;
    PyObject* d = dict_of(f);
    if (!d) return -1;
    PyObject* key = interned("__signature__").ptr();
    if (value) return PyDict_SetItem(d, key, value);
    if (PyDict_DelItem(d, key) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    // The entry was due but not yet made, so deleting it counts as success.
    if (was_pending) return 0;  // the entry that was never made
    no_signature(self);
    return -1;
}

PyObject* fn_get_dict(PyObject* self, void* context) {
    // The pending entry is made first, so __dict__ always shows __signature__.
    if (make_signature(reinterpret_cast<FnObject*>(self)) < 0) return nullptr;
    return PyObject_GenericGetDict(self, context);
}

int fn_set_dict(PyObject* self, PyObject* value, void* context) {
    int r = PyObject_GenericSetDict(self, value, context);
    // A new __dict__ replaces every entry, the one not made yet included.
    if (r == 0) reinterpret_cast<FnObject*>(self)->signature_pending = false;
    return r;
}

// PyType_FromSpec reads these three special member names to set the type's dict, weak-reference
// and vectorcall offsets.
PyMemberDef fn_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FnObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FnObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FnObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// These getters take over __dict__ and __signature__ from the generic lookup, so the lazy entry is
// made whichever way it is reached.
PyGetSetDef fn_getset[] = {
    {"__dict__", fn_get_dict, fn_set_dict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls that do not use vectorcall still reach
// fn_vectorcall.
PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {0, nullptr},
};

// Instances are only made here, filled in with their signature and body: the
// type itself cannot be called.
PyType_Spec fn_spec = {
    "vorn_tools.native_function",
    sizeof(FnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fn_slots,
};

// Creates the heap type on first use; failure surfaces as a Python error.
PyTypeObject* fn_type() {
    if (!g_fn_type) {
        PyObject* t = PyType_FromSpec(&fn_spec);
        if (!t) throw py::error_already_set();
        g_fn_type = reinterpret_cast<PyTypeObject*>(t);
    }
    return g_fn_type;
}

}  // namespace

// Makes a copy of a native function with a different state. It shares the model's thunk, signature
// data, names and owner, and its dict is a copy of the model's.
py::object with_state(py::handle model, py::handle state) {
    if (!is_native_function(model)) throw std::logic_error("with_state needs a native function as its model");
    auto* m = reinterpret_cast<FnObject*>(model.ptr());
    // The model's __signature__ is made now, once, and shared by every copy.
    if (make_signature(m) < 0) throw py::error_already_set();
    PyTypeObject* tp = Py_TYPE(model.ptr());
    auto* f = PyObject_GC_New(FnObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // A null state is allowed and stays null.
    f->state = state ? Py_NewRef(state.ptr()) : nullptr;
    f->qualname = Py_NewRef(m->qualname);
    f->thunk = m->thunk;
    f->sig = m->sig;
    f->is_async = m->is_async;
    f->signature_pending = false;
    f->returns_task = m->returns_task;
    f->owner = Py_XNewRef(m->owner);
    // The model owns the signature data; chains of models share the first one.
    f->model = Py_NewRef(m->model ? m->model : model.ptr());
    Py_INCREF(tp);  // heap type instances own a reference to their type
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // From here on the new object is owned by `fn`, so a failing dict copy frees it through
    // fn_dealloc.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // Names, documentation, __signature__ and the coroutine mark, as the model has them.
    f->dict = m->dict ? PyDict_Copy(m->dict) : PyDict_New();
    if (!f->dict) throw py::error_already_set();
    return fn;
}

// Creates a native function whose thunk takes exactly `arity` bound arguments. Its __signature__
// is left pending, and the names and doc go into its dict.
py::object make_function(Thunk thunk, size_t arity, Signature sig, py::handle state, const FunctionInfo& info) {
    // The thunk reads exactly `arity` slots, so a signature of a different length is rejected
    // before any object is made.
    if (arity != sig.params.size()) {
        throw std::logic_error("native function " + info.qualname + " takes " + std::to_string(arity) +
                               " arguments but its signature lists " + std::to_string(sig.params.size()));
    }
    auto data = std::make_unique<SigData>();
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) ++data->n_positional;
        if (p.kind == Kind::VarPositional) data->var_pos = static_cast<Py_ssize_t>(i);
        if (p.kind == Kind::VarKeyword) data->var_kw = static_cast<Py_ssize_t>(i);
    }
    // Example: "(a, b=1)" gives n_positional 2 with no collectors, so the fast path applies; "(a,
    // *, b)" does not qualify.
    data->positional_only_call = data->var_pos < 0 && data->var_kw < 0 &&
                                 static_cast<size_t>(data->n_positional) == sig.params.size();
    data->params = std::move(sig.params);
    data->return_annotation = std::move(sig.return_annotation);

    PyTypeObject* tp = fn_type();
    auto* f = PyObject_GC_New(FnObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->state = state ? Py_NewRef(state.ptr()) : nullptr;
    f->qualname = PyUnicode_FromString(info.qualname.c_str());
    f->thunk = thunk;
    f->sig = data.release();
    f->is_async = info.is_async;
    // No inspect.Signature yet; it is made on first request through the getset entries or by
    // with_state.
    f->signature_pending = true;
    f->returns_task = info.returns_task;
    f->owner = nullptr;
    f->model = nullptr;
    Py_INCREF(tp);  // heap type instances own a reference to their type
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // The object is owned before the qualname check, so a failed PyUnicode_FromString still frees
    // it through dealloc.
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->qualname) throw py::error_already_set();

    py::dict d;
    d["__name__"] = py::str(info.name);
    d["__qualname__"] = py::reinterpret_borrow<py::str>(f->qualname);
    d["__module__"] = info.module ? info.module : py::none();
    d["__doc__"] = info.doc ? py::object(py::str(info.doc)) : py::object(py::none());
    // The dict is released into the object, which now holds its only reference.
    f->dict = d.release().ptr();
    // Coroutine functions are defined by modules that have loaded asyncio,
    // and so inspect, already.
    if (info.is_async) py::module_::import("inspect").attr("markcoroutinefunction")(fn);
    return fn;
}

// Compares the exact type; the spec has no base-type flag, so the type cannot be subclassed.
bool is_native_function(py::handle obj) { return g_fn_type && Py_TYPE(obj.ptr()) == g_fn_type; }

// True for any function made with this thunk, with_state copies included.
bool runs_thunk(py::handle obj, Thunk thunk) {
    return is_native_function(obj) && reinterpret_cast<FnObject*>(obj.ptr())->thunk == thunk;
}

// Behaves as super(owner, obj) for the class whose body defines the running native function. It is
// only valid during the synchronous part of a call whose function was added through
// ClassBuilder::build; otherwise it raises RuntimeError.
py::object super_(py::handle obj) {
    if (!t_current_owner) {
        PyErr_SetString(PyExc_RuntimeError, "super(): no defining class for this native function");
        throw py::error_already_set();
    }
    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super(py::handle(t_current_owner), obj);
}

// ============================================================ classes

ClassBuilder::ClassBuilder(py::dict g, std::string name, py::tuple bases, const char* doc)
    : g_(std::move(g)), name_(name), qualname_(std::move(name)), module_(g_["__name__"]), bases_(std::move(bases)) {
    // The class is made by calling the metaclass directly rather than by a class statement, so
    // __module__ and __qualname__ are put into the namespace here.
    ns_["__module__"] = module_;
    ns_["__qualname__"] = py::str(qualname_);
    if (doc) ns_["__doc__"] = py::str(doc);
}

// AfterCreation values are set on the finished class with setattr, so they bypass the namespace
// the metaclass receives. Other values go into that namespace.
ClassBuilder& ClassBuilder::attr(const char* name, py::handle value, Flags flags) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (flags & AfterCreation) {
        after_.emplace_back(name, v);
    } else {
        ns_[name] = v;
    }
    return *this;
}

ClassBuilder& ClassBuilder::add(const char* name, py::object fn, Flags flags) {
    py::module_ builtins = py::module_::import("builtins");
    py::object v = fn;
    // The wrappers nest inside out: Abstract|Property gives property(abstractmethod(fn)), the
    // order Python needs for abstract properties.
    if (flags & Abstract) v = py::module_::import("abc").attr("abstractmethod")(v);
    if (flags & Property) v = builtins.attr("property")(v);
    if (flags & ClassMethod) v = builtins.attr("classmethod")(v);
    if (flags & StaticMethod) v = builtins.attr("staticmethod")(v);
    // Recorded before wrapping is undone, so build can point the function at its class.
    if (is_native_function(fn)) natives_.push_back(fn);
    return attr(name, v, flags);
}

py::object ClassBuilder::build(py::handle metaclass, py::dict kwds, bool bind) {
    // Defaults to type when no metaclass is given.
    py::object meta = metaclass ? py::reinterpret_borrow<py::object>(metaclass)
                                : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = meta(py::str(name_), bases_, ns_, **kwds);
    for (auto& [k, v] : after_) py::setattr(cls, k.c_str(), v);
    for (py::handle fn : natives_) {
        auto* f = reinterpret_cast<FnObject*>(fn.ptr());
        // Each native method learns its class only once the class exists; any earlier owner is
        // released.
        Py_XSETREF(f->owner, Py_NewRef(cls.ptr()));
    }
    // With bind set, the class is stored in the module globals under its name.
    if (bind) g_[py::str(name_)] = cls;
    return cls;
}

// Builds the class with defer_build forced on in its model_config dict. Afterwards the key is
// removed again from the class's config, unless the namespace had set it itself.
py::object build_model(ClassBuilder& b, py::handle metaclass) {
    py::dict& ns = b.ns();
    py::dict config;
    if (ns.contains("model_config")) config = py::dict(ns["model_config"]);
    bool asked = config.contains("defer_build");
    config["defer_build"] = py::bool_(true);
    ns["model_config"] = config;
    py::object cls = b.build(metaclass);
    if (!asked) cls.attr("model_config").attr("pop")(py::str("defer_build"));
    return cls;
}

py::object make_enum(py::dict g, const char* name, const char* base,
                     std::initializer_list<std::pair<const char*, py::object>> members, const char* doc) {
    py::list items;
    // The enum functional API takes (name, value) pairs in member order.
    for (auto& [k, v] : members) items.append(py::make_tuple(k, v));
    py::dict kw;
    // Module and qualname are passed so the enum names its defining module, not the module of the
    // caller frame.
    kw["module"] = g["__name__"];
    kw["qualname"] = py::str(name);
    py::object cls = py::module_::import("enum").attr(base)(name, items, **kw);
    if (doc) py::setattr(cls, "__doc__", py::str(doc));
    g[name] = cls;
    return cls;
}

// A plain class with no bases, holding the members as class attributes, bound into the globals
// under `name`.
py::object make_namespace(py::dict g, const char* name, const char* doc,
                          std::initializer_list<std::pair<const char*, py::object>> members) {
    ClassBuilder b(g, name, py::tuple(), doc);
    for (auto& [k, v] : members) b.attr(k, v);
    return b.build();
}

// ============================================================ helpers

namespace {
// Transparent, so by_text lookups take a string_view without building a std::string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

py::handle interned(const char* name) {
    // Only touched with the GIL held. Never freed: the keys live as long as the
    // interpreter's own interned strings. Names in the code are literals, so
    // the text's address finds its key without hashing the text; the text is
    // still compared, because an address may be reused for another text.
    struct Entry {
        PyObject* key;
        const char* text;  // the key's own UTF-8 text
    };
    // Heap-allocated and never destroyed, so nothing tears them down at exit while interpreter
    // objects may already be gone.
    static auto* by_address = new std::unordered_map<const char*, Entry>();
    static auto* by_text = new std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>>();
    // Fast path: the same address with the same text returns the cached key without hashing.
    if (auto it = by_address->find(name); it != by_address->end()) {
        if (std::strcmp(it->second.text, name) == 0) return it->second.key;
    }
    std::string_view text(name);
    PyObject* key;
    // A second table by text, so different addresses holding equal text share one key object.
    if (auto it = by_text->find(text); it != by_text->end()) {
        key = it->second;
    } else {
        key = PyUnicode_InternFromString(name);
        if (!key) throw py::error_already_set();
        by_text->emplace(std::string(text), key);
    }
    // key_text lives in the key's own UTF-8 buffer, which lasts as long as the key, so later
    // comparisons never read the caller's storage after it is gone.
    const char* key_text = PyUnicode_AsUTF8(key);
    if (!key_text) throw py::error_already_set();
    (*by_address)[name] = Entry{key, key_text};
    return key;
}

// ------------------------------------------------------------ lazy globals
//
// A module with lazy names has a native `__getattr__` whose state is
// (globals, pending) where `pending` maps each name not made yet to
// (maker capsule, inputs).

namespace {

// PyCapsule_GetPointer checks this name, so a capsule made elsewhere is rejected.
constexpr const char* kLazyCapsule = "vorn_tools.lazy_maker";

py::object lazy_getattr(py::tuple st, py::object name);

// Recognises the module __getattr__ installed by lazy through its thunk.
bool is_lazy_getattr(PyObject* obj) {
    return is_native_function(obj) && reinterpret_cast<FnObject*>(obj)->thunk == &thunk<&lazy_getattr>;
}

// The value of pending name `key`, made now and stored; null (no error) when
// `key` is not pending.
PyObject* make_lazy(PyObject* g, PyObject* pending, PyObject* key) {
    PyObject* entry = PyDict_GetItemWithError(pending, key);
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::tuple e = py::reinterpret_borrow<py::tuple>(entry);
    // The capsule holds the maker's function pointer, stored by lazy.
    auto make = reinterpret_cast<LazyMaker>(PyCapsule_GetPointer(e[0].ptr(), kLazyCapsule));
    if (!make) throw py::error_already_set();
    // The maker runs with no lock of its own, so two threads may both run it for one name.
    py::object value = make(py::reinterpret_borrow<py::tuple>(e[1]));
    // Another thread may have made it meanwhile: the first stored value wins.
    PyObject* stored = PyDict_SetDefault(g, key, value.ptr());
    if (!stored) throw py::error_already_set();
    // A KeyError is tolerated, because a concurrent call may already have removed the pending
    // entry.
    if (PyDict_DelItem(pending, key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return Py_NewRef(stored);
}

// The pending names of the module whose globals are `g` (null when none).
PyObject* lazy_pending(PyObject* g) {
    PyObject* getattr = PyDict_GetItemWithError(g, interned("__getattr__").ptr());
    if (!getattr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    // A __getattr__ not installed by lazy means the module has no pending names.
    if (!is_lazy_getattr(getattr)) return nullptr;
    // The state is (globals, pending); the pending dict is returned as a borrowed reference.
    return PyTuple_GET_ITEM(reinterpret_cast<FnObject*>(getattr)->state, 1);
}

py::object lazy_getattr(py::tuple st, py::object name) {
    PyObject* made = make_lazy(st[0].ptr(), st[1].ptr(), name.ptr());
    if (made) return py::reinterpret_steal<py::object>(made);
    // What the interpreter raises for a module without __getattr__.
    py::dict g = st[0];
    py::object mod_name = g.contains("__name__") ? py::object(g["__name__"]) : py::object(py::none());
    py::object spec = g.contains("__spec__") ? py::object(g["__spec__"]) : py::object(py::none());
    // Private spec attributes are read with None as the fallback, so a spec without them gives the
    // plain message.
    py::object initializing = spec.is_none() ? py::object(py::none()) : py::getattr(spec, "_initializing", py::none());
    py::object submodules =
        spec.is_none() ? py::object(py::none()) : py::getattr(spec, "_uninitialized_submodules", py::none());
    int uninitialized = submodules.is_none() ? 0 : PySequence_Contains(submodules.ptr(), name.ptr());
    if (uninitialized < 0) throw py::error_already_set();
    py::str text;
    // The partially-initialised wording takes precedence, then the submodule wording, then the
    // plain one.
    if (!initializing.is_none() && truthy(initializing)) {
        text = py::str("partially initialized module '{}' has no attribute '{}' (most likely due to a circular "
                       "import)").format(mod_name, name);
    } else if (uninitialized) {
        text = py::str("cannot access submodule '{}' of module '{}' (most likely due to a circular import)")
                   .format(name, mod_name);
    } else {
        text = py::str("module '{}' has no attribute '{}'").format(mod_name, name);
    }
    PyErr_SetObject(PyExc_AttributeError, text.ptr());
    throw py::error_already_set();
}

// Lists the globals' keys plus each pending name that is not yet in the globals.
py::list lazy_dir(py::tuple st) {
    py::dict g = st[0];
    py::list names(g.attr("keys")());
    for (auto item : py::reinterpret_borrow<py::dict>(st[1]))
        if (!g.contains(item.first)) names.append(item.first);
    return names;
}

}  // namespace

// Makes `name` a global computed by `make(inputs)` on first access. The first call in a module
// installs __getattr__ and __dir__ sharing one (globals, table) state tuple, and later calls find
// the table through that __getattr__. A __getattr__ not made here is replaced.
void lazy(py::dict g, const char* name, LazyMaker make, py::tuple inputs) {
    PyObject* pending = lazy_pending(g.ptr());
    if (!pending) {
        py::dict table;
        py::tuple st = py::make_tuple(g, table);
        py::object module = g["__name__"];
        g["__getattr__"] = make_function(&thunk<&lazy_getattr>, 1, Signature::parse("(name)"), st,
                                         FunctionInfo{"__getattr__", "__getattr__", module});
        g["__dir__"] = make_function(&thunk<&lazy_dir>, 0, Signature::parse("()"), st,
                                     FunctionInfo{"__dir__", "__dir__", module});
        pending = table.ptr();
    }
    // The function pointer travels as void* inside a named capsule and is cast back in make_lazy.
    py::capsule maker(reinterpret_cast<void*>(make), kLazyCapsule);
    PyObject* key = interned(name).ptr();
    if (PyDict_SetItem(pending, key, py::make_tuple(maker, inputs).ptr()) < 0) throw py::error_already_set();
    // A body run again (a reload) makes the value afresh, as it would eagerly.
    if (PyDict_DelItem(g.ptr(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

namespace {
// inputs are (module name, attribute name or None); with None the module itself is the value.
py::object import_lazily(py::tuple inputs) {
    py::object module = py::module_::import(py::str(inputs[0]).cast<std::string>().c_str());
    return inputs[1].is_none() ? module : module.attr(inputs[1]);
}
}  // namespace

// Example: lazy_import(g, "dumps", "json", "dumps") makes `dumps` import json on first access and
// yield json.dumps.
void lazy_import(py::dict g, const char* name, const char* module, const char* attr) {
    lazy(g, name, &import_lazily,
         py::make_tuple(py::str(module), attr ? py::object(py::str(attr)) : py::object(py::none())));
}

// Resolves a name the way module code does: the globals first, then a pending lazy name, then the
// builtins, and finally NameError.
py::object global(py::handle g, const char* name) {
    PyObject* key = interned(name).ptr();
    PyObject* v = PyDict_GetItemWithError(g.ptr(), key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyObject* pending = lazy_pending(g.ptr())) {
            if (PyObject* made = make_lazy(g.ptr(), pending, key)) return py::reinterpret_steal<py::object>(made);
        }
        // The builtins come from the current frame; with no frame they are skipped.
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
        if (!v && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Only an ImportError is turned into an ImportError carrying `hint`, handed with the original to
// raise_from. Anything else is rethrown with a bare throw, so this must be called from inside a
// handler.
void raise_missing_dependency(py::error_already_set& e, const char* hint) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object cause = e.value();
    vt::aio::raise_from(py::handle(PyExc_ImportError)(py::str(hint)), cause);
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    // An empty kwargs dict is treated as no keywords at all.
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    // With no args tuple the call goes through vectorcall with zero positional arguments.
    PyObject* r = args ? PyObject_Call(fn.ptr(), args.ptr(), kw) : PyObject_VectorcallDict(fn.ptr(), nullptr, 0, kw);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

// Unpacks exactly n items with the interpreter's messages. Example: n=2 on [1] gives "not enough
// values to unpack (expected 2, got 1)", and on [1, 2, 3] "too many values to unpack (expected
// 2)". At most n+1 items are read, so an endless iterator is fine.
std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        // The TypeError is rewritten only when the type has neither __iter__ nor sequence support,
        // so an error raised by a type's own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !tp->tp_iter && !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", tp->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() < n) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    // Exhaustion after n items may also come with an error raised by the iterator, which is passed
    // on.
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// ============================================================ module table

namespace {
// A function-local static, so RegisterModule objects built during static initialisation in other
// translation units find the table already constructed.
std::vector<ModuleEntry>& table() {
    static std::vector<ModuleEntry> t;
    return t;
}

// Linear scan by exact dotted name; the first match is returned.
const ModuleEntry* find_entry(py::handle name) {
    std::string n = py::str(name);
    for (const auto& e : table())
        if (n == e.name) return &e;
    return nullptr;
}

// Where the tree's packages are found: each package's `__path__` holds one
// entry, the extension's file name followed by the package's dotted name as a
// path ("…/vorn_tools.so/vorn_tools/mcp"). A path hook of our own answers for
// these entries, so tools that walk a package (pkgutil, pydoc) list the
// modules served from here without loading them.
std::string& path_base() {
    // Replaced in install_finder by the root module's __file__ when it has one.
    static std::string base = "vorn_tools";
    return base;
}

// Example: base "/x/ext.so" and package "a.b" give "/x/ext.so/a/b".
std::string path_entry_of(std::string_view package) {
    std::string entry = path_base();
    entry += '/';
    for (char c : package) entry += c == '.' ? '/' : c;
    return entry;
}

// origin "native". Packages get their path entry as the only search location, which sends
// submodule searches to the NativeModulePath hook.
py::object module_spec(py::object loader, py::object fullname, const ModuleEntry& e) {
    py::dict kw;
    kw["origin"] = py::str("native");
    kw["is_package"] = py::bool_(e.package);
    // importlib.machinery.ModuleSpec, without loading the importlib package.
    py::object spec = import_attr("_frozen_importlib", "ModuleSpec")(fullname, loader, **kw);
    if (e.package) {
        py::list locations;
        locations.append(py::str(path_entry_of(e.name)));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

py::object finder_find_spec(py::handle, py::object self, py::object fullname, py::object path, py::object target) {
    // Non-str names and unregistered names answer None, leaving them to the other finders.
    if (!PyUnicode_Check(fullname.ptr())) return py::none();
    const ModuleEntry* e = find_entry(fullname);
    if (!e) return py::none();
    return module_spec(self, fullname, *e);
}

// None asks the import system to create a default module.
py::object finder_create_module(py::handle, py::object self, py::object spec) { return py::none(); }

// A module body runs under a frame of its own, a one-call trampoline whose
// globals carry the module's name and whose file name names the module: a warning
// raised while the body defines its names (a deprecated base subclassed, say)
// is located in the module, as one raised by a class statement of a Python
// module is, and a traceback through the body names the module.
void finder_exec_module(py::handle, py::object self, py::object module) {
    // The body is chosen by the spec's name, not by the module object's __name__.
    py::object name = module.attr("__spec__").attr("name");
    const ModuleEntry* e = find_entry(name);
    if (!e) {
        PyErr_Format(PyExc_ImportError, "no native module body for %S", name.ptr());
        throw py::error_already_set();
    }
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    py::dict g = py::reinterpret_borrow<py::dict>(module.attr("__dict__"));
    // Compiled once; each module gets a copy carrying its own file name through code.replace.
    static PyObject* trampoline = nullptr;  // a code object, made once for the process
    if (!trampoline) {
        trampoline = Py_CompileString("__module_body__()", "<native>", Py_eval_input);
        if (!trampoline) throw py::error_already_set();
    }
    py::dict kw;
    kw["co_filename"] = py::str("<native " + std::string(e->name) + ">");
    py::object code = py::handle(trampoline).attr("replace")(**kw);
    // The trampoline's globals name the module (warnings read `__name__` there)
    // without adding names to the module's own namespace.
    py::dict frame_globals;
    frame_globals["__name__"] = name;
    frame_globals["__builtins__"] = py::module_::import("builtins");
    py::dict locals;
    // The body receives the module and its dict; the lambda copies the entry pointer, which points
    // into the table.
    locals["__module_body__"] = py::cpp_function([e, m, g]() { e->body(m, g); });
    // Evaluated with separate locals, so the trampoline finds __module_body__ there and the
    // module's dict gains nothing.
    PyObject* r = PyEval_EvalCode(code.ptr(), frame_globals.ptr(), locals.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// The last part of `name` when it names a module directly inside `package`,
// else an empty view.
std::string_view child_name(std::string_view package, std::string_view name) {
    if (name.size() <= package.size() + 1 || name.substr(0, package.size()) != package || name[package.size()] != '.')
        return {};
    std::string_view child = name.substr(package.size() + 1);
    return child.find('.') == std::string_view::npos ? child : std::string_view{};
}

py::object path_finder_init(py::handle, py::object self, py::object path) {
    // Raising ImportError tells the path-hook machinery that this hook does not handle the entry,
    // so the next hook is tried.
    if (!PyUnicode_Check(path.ptr())) {
        PyErr_SetString(PyExc_ImportError, "not a path of the native module tree");
        throw py::error_already_set();
    }
    std::string text = py::str(path);
    const std::string& base = path_base();
    std::string dotted;
    bool known = false;
    // The entry must be the base followed by '/' and a dotted package name written with slashes.
    if (text.size() > base.size() + 1 && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/') {
        dotted = text.substr(base.size() + 1);
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        // Besides registered packages, the root package's own entry is accepted.
        known = dotted == "vorn_tools";  // the extension itself
        for (const auto& e : table())
            if (e.package && dotted == e.name) known = true;
    }
    if (!known) {
        PyErr_SetString(PyExc_ImportError, "not a path of the native module tree");
        throw py::error_already_set();
    }
    self.attr("path") = path;
    self.attr("package") = py::str(dotted);
    return py::none();
}

py::object path_finder_find_spec(py::handle, py::object self, py::object fullname, py::object target) {
    if (!PyUnicode_Check(fullname.ptr())) return py::none();
    const ModuleEntry* e = find_entry(fullname);
    std::string package = py::str(self.attr("package"));
    // Only modules directly inside this path's package are answered.
    if (!e || child_name(package, e->name).empty()) return py::none();
    py::object loader = py::none();
    // The loader is the meta-path finder, recognised by its marker attribute; if several carry it,
    // the last one wins.
    for (py::handle f : py::module_::import("sys").attr("meta_path")) {
        if (py::hasattr(f, "_vorn_tools_finder")) loader = py::reinterpret_borrow<py::object>(f);
    }
    if (loader.is_none()) return py::none();
    return module_spec(loader, fullname, *e);
}

// pkgutil's protocol: (name, is_package) for each module of this package.
py::object path_finder_iter_modules(py::handle, py::object self, py::object prefix) {
    std::string package = py::str(self.attr("package"));
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& e : table()) {
        std::string_view child = child_name(package, e.name);
        if (!child.empty()) found.emplace_back(std::string(child), e.package);
    }
    // Sorted by name, so the listing order does not depend on registration order.
    std::sort(found.begin(), found.end());
    py::list out;
    for (const auto& [child, is_package] : found) out.append(py::make_tuple(prefix + py::str(child), py::bool_(is_package)));
    return py::iter(out);
}

// Nothing is cached, so there is nothing to invalidate.
py::object path_finder_invalidate_caches(py::handle, py::object self) { return py::none(); }

py::object path_finder_repr(py::handle, py::object self) {
    return py::str("NativeModulePath({!r})").attr("format")(self.attr("path"));
}
}  // namespace

// Read-only view of every registered module entry.
const std::vector<ModuleEntry>& modules() { return table(); }

// Appends an entry; duplicates are only caught later, by init.
RegisterModule::RegisterModule(const char* name, bool package, ModuleBody body) {
    table().push_back(ModuleEntry{name, package, body});
}

py::object path_entry(const char* package) { return py::str(path_entry_of(package)); }

// Installs the meta-path finder and the path hook once; the marker attribute on an existing finder
// makes a second call return early.
void install_finder(py::module_& root) {
    py::module_ sys = py::module_::import("sys");
    py::list meta_path = sys.attr("meta_path");
    for (py::handle f : meta_path) {
        if (py::hasattr(f, "_vorn_tools_finder")) return;
    }
    if (py::hasattr(root, "__file__") && PyUnicode_Check(root.attr("__file__").ptr())) {
        // Package path entries are built on the extension's file name from here on.
        path_base() = py::str(root.attr("__file__"));
    }
    py::dict g = py::reinterpret_borrow<py::dict>(root.attr("__dict__"));
    ClassBuilder b(g, "NativeModuleFinder", py::tuple(),
                   "Serves the modules of this package from the extension itself.");
    b.def<&finder_find_spec>("find_spec", "(self, fullname, path=None, target=None)");
    b.def<&finder_create_module>("create_module", "(self, spec)");
    b.def<&finder_exec_module>("exec_module", "(self, module)");
    b.attr("_vorn_tools_finder", py::bool_(true));
    // bind is false, so neither class is stored in the root module's globals.
    py::object cls = b.build(py::handle(), py::dict(), false);
    // Inserted first in sys.meta_path, so registered names are served before any other finder is
    // asked.
    meta_path.insert(0, cls());

    ClassBuilder pb(g, "NativeModulePath", py::tuple(),
                    "The path entry of a package of the native module tree, for tools that walk packages.");
    pb.def<&path_finder_init>("__init__", "(self, path)");
    pb.def<&path_finder_find_spec>("find_spec", "(self, fullname, target=None)");
    pb.def<&path_finder_iter_modules>("iter_modules", "(self, prefix='')");
    pb.def<&path_finder_invalidate_caches>("invalidate_caches", "(self)");
    pb.def<&path_finder_repr>("__repr__", "(self)");
    py::object path_cls = pb.build(py::handle(), py::dict(), false);
    // Also inserted first, so entries of the native tree reach NativeModulePath before any
    // file-system hook.
    sys.attr("path_hooks").attr("insert")(0, path_cls);
}

void init(py::module_& root) {
    // Pairwise check of the registered names; two bodies for one name raise ImportError.
    for (size_t i = 0; i < table().size(); ++i) {
        for (size_t j = i + 1; j < table().size(); ++j) {
            if (std::string_view(table()[i].name) == table()[j].name) {
                PyErr_Format(PyExc_ImportError, "module %s has two native bodies", table()[i].name);
                throw py::error_already_set();
            }
        }
    }
    // Creates the native function type up front, so is_native_function works from here on.
    fn_type();
    install_finder(root);
}

}  // namespace vt::kit
