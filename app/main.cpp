// Placeholder entry point until the command line lands.
#include <cstdio>

int main() {
    std::puts("Updater");
    return 0;
}
