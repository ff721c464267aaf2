// Names a program may well define itself and that the library uses inside:
// linking them beside the library must work, and the library must keep using
// its own.
#include <string>

int compare(const void*, const void*) {
    return 7;
}
float** matrix(int, int, int, int) {
    return nullptr;
}
double* dvector(int, int) {
    return nullptr;
}
void nrerror(const std::string&) {}
int CoRound(double) {
    return -1;
}
