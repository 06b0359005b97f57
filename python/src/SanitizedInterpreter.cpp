// Python's own command line in a program built with this build's sanitizers. An instrumented
// extension module cannot be loaded into the system's uninstrumented interpreter as it is
// (the thread sanitizer's runtime cannot even be preloaded there), so the sanitizer builds
// run the module's tests with this interpreter: the same Python, the same standard library
// and packages, with the sanitizer's runtime linked in as in any instrumented program.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
