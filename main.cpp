#include <cstdio>
#include <iostream>

// Returns the term at one-based position n, so getTermFib(1) is 0 and
// getTermFib(2) is 1. Valid for n from 1 to 47, the last position whose term
// fits an int; any n below 1 gives 0, so the recursion always ends.
int getTermFib(int n);

int main()
{
    const int term = 12;

    std::cout << "Recursive fibonacci n-th term\n";
    std::cout << "Fibonacci for the " << term << "'th term (one-based) is " << getTermFib(term)
              << std::endl;
    std::cout << "Fibonacci sequence up to term  " << term << ": " << std::endl;

    int prevPrevTerm = 0;
    int prevTerm = 1;
    for (int i = 0; i <= term; ++i) {
        if (i < 2) {
            // The first two terms are their own positions: 0 and 1.
            std::cout << i;
        } else {
            const int newTerm = prevTerm + prevPrevTerm;
            std::cout << newTerm;
            prevPrevTerm = prevTerm;
            prevTerm = newTerm;
        }
        std::cout << ", ";
    }

    // A failed stream writes no more, so errno still holds the first failure.
    std::cout.flush();
    if (!std::cout) {
        std::perror("fibonacci: write error");
        return 1;
    }
    return 0;
}

int getTermFib(int n)
{
    if (n <= 1) {
        return 0;
    }
    if (n == 2) {
        return 1;
    }
    return getTermFib(n - 1) + getTermFib(n - 2);
}
