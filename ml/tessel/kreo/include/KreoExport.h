// Marks the few symbols the plug-in library exports; everything else is built hidden.
#pragma once

#define KREO_EXPORT __attribute__((visibility("default")))
