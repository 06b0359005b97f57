// A library under the DSP library's file name that defines none of its functions.
extern "C" {
int kreo_no_library_functions = 1;
}
