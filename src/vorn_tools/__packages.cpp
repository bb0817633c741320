// Package bodies that only document themselves.
#include "runtime/kit.hpp"

VT_MODULE("vorn_tools.code_interpreter", true) {
    g["__doc__"] = "VORN Tools Code Interpreter module components.";
}

VT_MODULE("vorn_tools.code_interpreter.code_interpreter", true) {
    g["__doc__"] = "VORN Tools Code Interpreter module.";
}
