// The hooks of call-counter: term-probe's front door to a build of main.cpp
// compiled with -finstrument-functions, which has the compiler call them on
// entry to and exit from every function, before it optimises the recursion
// into loops or inlines it into itself; so they count the calls that the
// source makes. This file is compiled without them.
//
// A call of getTermFib from outside it starts a count of its own, and when it
// returns, its count goes to standard error at once, in one write: so every
// such call is told apart, in whatever part of the run it is made, until the
// process ends, exit handlers included. The counts go through a descriptor of
// their own, taken before main starts, so that nothing the program does with
// std::cerr or stderr can hold one back.
#include <cstdlib>
#include <string>
#include <unistd.h>

int getTermFib(int n);

namespace
{
// Written only by the hooks, on the program's one thread.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
long long calls = 0;
int depth = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)
// Standard error as the process started with it.
const int counts = dup(2);

bool isGetTermFib(void *function)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return function == reinterpret_cast<void *>(&getTermFib);
}
} // namespace

// The hooks' names are the compiler's own, from the names it keeps for itself.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void __cyg_profile_func_enter(void *function, void * /*caller*/)
{
    if (isGetTermFib(function)) {
        calls = depth++ == 0 ? 1 : calls + 1;
    }
}

void __cyg_profile_func_exit(void *function, void * /*caller*/)
{
    if (isGetTermFib(function) && --depth == 0) {
        const std::string line = "call-counter: a call of getTermFib from outside it made " +
                                 std::to_string(calls) + (calls == 1 ? " call\n" : " calls\n");
        // A count that cannot be written must not pass for one never made.
        if (write(counts, line.data(), static_cast<unsigned>(line.size())) < 0) {
            std::abort();
        }
    }
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
