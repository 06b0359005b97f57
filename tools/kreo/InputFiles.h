// The files `kreo run` and `kreo bench` fill graph inputs from, chosen by what they are: a
// NumPy .npy array (by its extension; type and shape checked), raw bytes of exactly the
// input's size, or a picture for an image input; "-" reads standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ImageInput.h"
#include "kreo/runtime/Model.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace tool {

struct InputChoices {
  std::optional<uint32_t> batch;  // samples a file holds for an input of unknown batch
  PixelMapping pixels;            // how pictures become values
};

// One graph input as a file gives it: the extents it runs at and its bytes.
struct InputData {
  std::vector<uint32_t> extents;
  std::vector<uint8_t> bytes;
};

// Reads every input file, in graph input order; throws ToolError naming the file and input.
std::vector<InputData> readInputs(const kreo::runtime::Model& model,
                                  const std::vector<std::string>& paths,
                                  const InputChoices& choices);

// Hands the inputs to the compiled graph (extents first where a file set them).
void setInputs(kreo::runtime::CompiledGraph& graph, const std::vector<InputData>& inputs);

}  // namespace tool
}  // namespace kreo
