// A minimal unit-test harness: TEST registers a case, CHECK records failures with their
// location, and the main() below runs every case and returns non-zero on any failure.
// Include it from exactly one translation unit per test executable.
#pragma once

#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

// TEST fills both pointers. The name is the literal made by #name, so it outlives the vector; the
// body is a plain function pointer and cannot carry captured state.
struct Case {
    const char* name;
    void (*body)();
};

// The vector is built on first use because Registrar objects call this during static
// initialization, before main runs.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// One running total for the whole program; main tells which case failed by comparing it before and
// after each body.
inline int& failed_checks() {
    static int n = 0;
    return n;
}

struct Registrar {
    Registrar(const char* name, void (*body)()) { cases().push_back({name, body}); }
};

// Only counts and prints. It neither throws nor aborts, so a case carries on after a failed check
// and can report several.
inline void report(const char* file, int line, const std::string& what) {
    ++failed_checks();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

// The requires expression asks whether `os << value` compiles, so CHECK_EQ also accepts types
// without stream output and prints "?" for them.
template <class T> std::string show(const T& value) {
    if constexpr (requires(std::ostream & os) { os << value; }) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else {
        return "?";
    }
}

template <class A, class B>
void check_eq(const A& a, const B& b, const char* a_text, const char* b_text, const char* file,
              int line) {
    if (!(a == b)) {
        report(file, line,
               std::string(a_text) + " == " + b_text + " (" + show(a) + " vs " + show(b) + ")");
    }
}

template <class E, class F>
std::optional<std::string> catch_what(F&& body, const char* stmt, const char* type,
                                      const char* file, int line) {
    try {
        body();
    } catch (const E& e) {
        // The text is copied into a string, since the exception object may be gone once the
        // handler is left.
        return std::string(e.what());
    } catch (...) {
        report(file, line, std::string(stmt) + " threw something other than " + type);
        return std::nullopt;
    }
    report(file, line, std::string(stmt) + " did not throw " + type);
    return std::nullopt;
}

} // namespace harness

// The second macro level lets arguments expand before ## joins them.
#define HARNESS_CAT2(a, b) a##b
#define HARNESS_CAT(a, b) HARNESS_CAT2(a, b)

// The forward declaration gives the registrar an address to store before the body is defined.
// TEST(foo) registers through a static object called harness_registrar_foo.
#define TEST(name)                                                                                 \
    static void name();                                                                            \
    static const ::harness::Registrar HARNESS_CAT(harness_registrar_, name)(#name, name);          \
    static void name()

#define CHECK(expr) ((expr) ? static_cast<void>(0) : ::harness::report(__FILE__, __LINE__, #expr))

#define CHECK_EQ(a, b) ::harness::check_eq((a), (b), #a, #b, __FILE__, __LINE__)

// Checks that `stmt` throws `type`; evaluates to the exception's what() when it did, and to
// an empty optional (after recording the failure) when it did not.
#define CHECK_THROWS(type, stmt)                                                                   \
    ::harness::catch_what<type>([&] { stmt; }, #stmt, #type, __FILE__, __LINE__)

#ifndef HARNESS_NO_MAIN
int main() {
    int failed_cases = 0;
    for (const harness::Case& c : harness::cases()) {
        int before = harness::failed_checks();
        try {
            c.body();
        } catch (const std::exception& e) {
            harness::report(__FILE__, __LINE__,
                            std::string("uncaught exception in ") + c.name + ": " + e.what());
        } catch (...) {
            harness::report(__FILE__, __LINE__, std::string("uncaught exception in ") + c.name);
        }
        // A body with three failed checks adds three to the check total but only one to
        // failed_cases.
        bool ok = harness::failed_checks() == before;
        failed_cases += !ok;
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", c.name);
    }
    std::printf("%zu cases, %d failed, %d failed checks\n", harness::cases().size(), failed_cases,
                harness::failed_checks());
    return failed_cases == 0 ? 0 : 1;
}
#endif
