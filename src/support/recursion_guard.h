// RecursionGuard: the interpreter's own recursion check (Py_EnterRecursiveCall) held for a
// scope. On PyPy the check also watches the native stack, and a call into Python code made
// without it when the stack is almost full ends the process instead of raising RecursionError.
#pragma once

#include <Python.h>

namespace tallowmere {

class RecursionGuard {
public:
    // `where` completes the RecursionError's text, as in " while calling listeners".
    explicit RecursionGuard(const char* where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }

    // False with RecursionError set when the check refused.
    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

} // namespace tallowmere
