/* The smallest C program that prints the same report: one write(2). */
#include <unistd.h>

static const char report[] = "Recursive fibonacci n-th term\n"
                             "Fibonacci for the 12'th term (one-based) is 89\n"
                             "Fibonacci sequence up to term  12: \n"
                             "0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, ";

int main(void)
{
    const ssize_t size = sizeof report - 1;
    return write(STDOUT_FILENO, report, (size_t)size) == size ? 0 : 1;
}
