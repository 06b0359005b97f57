// libkreo.so is built from the plug-in's static library as a whole; this file only gives the
// shared library target a source of its own.
namespace vorn {
namespace tessel {
namespace kreo {
namespace {
[[maybe_unused]] const char kLibraryName[] = "kreo";
}
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
