#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::printf("usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
}
