// Baseline CGI for the start-up measurement: the least a C++ CGI program can do.
#include <cstdio>

int main()
{
    std::fputs("Content-type: text/html\n\n<html><body>Hello</body></html>\n", stdout);
    return 0;
}
