// The shared free functions: text forms of log lines, extent alignment, classification of
// explicit pads, output descriptors, record equality and the activation tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "OsprinModel.h"
#include "OsprinUtils.h"
#include "kreo/testing/LogCapture.h"

namespace {

using namespace vorn::tessel::kreo;
using kreo::testing::LogCapture;
using vorn::tessel::OperandType;

// ---- Text forms ---------------------------------------------------------------------------

TEST(TextForms, NumbersUseTheStandardConversions) {
  // The literal's type picks the overload here. UINT_MAX has to go through an unsigned one,
  // because the same bits taken as int would print as -1.
  EXPECT_EQ("0", toString(0u));
  EXPECT_EQ("4294967295", toString(UINT_MAX));
  EXPECT_EQ("-7", toString(-7));
  // Floats come out with exactly six digits after the point, so 1.5 gains five zeros. The record
  // and shape texts further down rely on the same form for their scales and step sizes.
  EXPECT_EQ("1.500000", toString(1.5f));
  EXPECT_EQ("-0.250000", toString(-0.25f));
  EXPECT_EQ("0.000000", toString(1e-7f));  // six decimals, no exponent
}

TEST(TextForms, OperationIdsAreNeverNamed) {
  // These are real enumerators of the operation type, and still each gives the fallback text.
  // Adding names to the conversion would make this loop fail.
  for (op_type_enum op : {OP_INPUT, OP_Identity, OP_QuantizedConv2d_8, OP_Clamp_f}) {
    EXPECT_EQ("<invalid op_type>", toString(op));
  }
}

// The padding type has its own overload of the family; the same numbers as unsigned int print
// as numbers.
TEST(TextForms, PaddingTypes) {
  // Values 0 to 5 have names. 6 is the first one past them and 0xffffffff the largest 32-bit
  // value, so both ends of the unnamed range must give the fallback text.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "NN_PAD_NA"},
      {1, "NN_PAD_SAME"},
      {2, "NN_PAD_VALID"},
      {3, "NN_PAD_MIRROR_REFLECT"},
      {4, "NN_PAD_MIRROR_SYMMETRIC"},
      {5, "NN_PAD_SAME_CAFFE"},
      {6, "<invalid osprin_nn_padding_type>"},
      {0xffffffffu, "<invalid osprin_nn_padding_type>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, toString(static_cast<osprin_nn_padding_type>(c.first))) << c.first;
    EXPECT_EQ(std::to_string(c.first), toString(c.first));
  }
  EXPECT_EQ("NN_PAD_SAME", toString(NN_PAD_SAME));
  // The table casts 0xffffffff to the padding type and back-to-back compares it with plain
  // uint32_t text, which makes sense only while both types are equally wide.
  static_assert(sizeof(osprin_nn_padding_type) == sizeof(uint32_t), "the library passes 32 bits");
}

TEST(TextForms, Records) {
  EXPECT_EQ("osprin_nn_input{.src_id: 3, .output_idx: 1}", toString(osprin_nn_input{3, 1}));

  // Value-initialised, because the text lists all eight entries of max_sizes and not just the
  // first rank ones. The four entries left unset below must read as 0.
  osprin_nn_output output{};
  output.rank = 4;
  const uint32_t sizes[] = {1, 224, 224, 3};
  for (int i = 0; i < 4; ++i) output.max_sizes[i] = sizes[i];
  output.elementsize = 1;
  output.zero_offset = -128;
  output.stepsize = 0.5f;
  EXPECT_EQ(
      "osprin_nn_output{.rank: 4, .max_sizes: [1, 224, 224, 3, 0, 0, 0, 0], .elementsize: 1, "
      ".zero_offset: -128, .stepsize: 0.500000}",
      toString(output));

  osprin_nn_tensordef tensor{};
  tensor.batches = 1;
  tensor.height = 2;
  tensor.width = 3;
  tensor.depth = 4;
  // A made-up address: the expected text shows the pointer as the decimal number 4096, not in
  // hexadecimal and not as the bytes it points to.
  tensor.data = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(4096));
  // A length of -1 must print with its sign. Read as unsigned 32 bits it would appear as
  // 4294967295.
  tensor.dataLen = -1;
  tensor.data_valid_len = 24;
  tensor.unused = 7;
  EXPECT_EQ(
      "osprin_nn_tensordef{.batches: 1, .height: 2, .width: 3, .depth: 4, .data: 4096, "
      ".dataLen: -1, .data_valid_len: 24, .unused: 7}",
      toString(tensor));

  EXPECT_EQ("osprin_nn_perfinfo{.node_id: 9, .executions: 2, .counter_lo: 4294967295, "
            ".counter_hi: 0}",
            toString(osprin_nn_perfinfo{9, 2, 0xffffffffu, 0}));
}

TEST(TextForms, Shapes) {
  struct ShapeCase {
    Shape shape;
    std::string text;
  };
  // Each shape is brace-built in the order type, dimensions, scale, zero point. An empty dimension
  // list still prints its brackets, and an unknown type changes only the type's text while the
  // other fields print as usual.
  const ShapeCase cases[] = {
      {{OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, -3},
       "Shape{.type: TENSOR_QUANT8_SIGNED, .dimensions: [1, 4], .scale: 0.500000, "
       ".zeroPoint: -3}"},
      {{OperandType::TENSOR_QUANT8, {}, 0.0f, 0},
       "Shape{.type: TENSOR_QUANT8, .dimensions: [], .scale: 0.000000, .zeroPoint: 0}"},
      {{OperandType::TENSOR_CUSTOM_BYTE, {8}, 1.0f, 0},
       "Shape{.type: TENSOR_CUSTOM_BYTE, .dimensions: [8], .scale: 1.000000, .zeroPoint: 0}"},
      // Types a Shape does not carry in the translator print as unknown.
      {{OperandType::TENSOR_QUANT16_SYMM, {2}, 1.0f, 0},
       "Shape{.type: UNKNOWN_OPERAND_TYPE, .dimensions: [2], .scale: 1.000000, .zeroPoint: 0}"},
      {{static_cast<OperandType>(77), {}, 0.0f, 0},
       "Shape{.type: UNKNOWN_OPERAND_TYPE, .dimensions: [], .scale: 0.000000, .zeroPoint: 0}"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(c.text, toString(c.shape));

  const std::pair<OperandType, const char*> names[] = {
      {OperandType::SCALAR_FP32, "SCALAR_FP32"},
      {OperandType::SCALAR_INT32, "SCALAR_INT32"},
      {OperandType::SCALAR_UNSIGNED_INT32, "SCALAR_UNSIGNED_INT32"},
      {OperandType::TENSOR_FP32, "TENSOR_FP32"},
      {OperandType::TENSOR_INT32, "TENSOR_INT32"},
      {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, "TENSOR_QUANT8_SYMM_PER_CHANNEL"},
  };
  for (const auto& name : names) {
    // Only the start of the text is checked, since the full layout is covered by the cases above.
    // The closing comma ends the type name, so a longer name with the same beginning would not
    // match.
    EXPECT_THAT(toString(Shape{name.first, {}, 0.0f, 0}),
                ::testing::StartsWith(std::string("Shape{.type: ") + name.second + ","));
  }
}

TEST(TextForms, ValueLists) {
  const unsigned int values[] = {7, 0, 4294967295u};
  // The explicit template argument selects the form that takes a pointer and a count. The count
  // alone decides how much is printed: 0 gives bare brackets, and 1 stops after the first of the
  // three values.
  EXPECT_EQ("[]", toString<unsigned int>(values, 0));
  EXPECT_EQ("[7]", toString<unsigned int>(values, 1));
  EXPECT_EQ("[7, 0, 4294967295]", toString<unsigned int>(values, 3));
}

TEST(TextForms, StreamedInputReferenceReadsAsItsText) {
  std::ostringstream stream;
  // The text on both sides shows that the operator returns the stream for further output and adds
  // no spacing or newline of its own.
  stream << "at " << osprin_nn_input{12, 0} << ".";
  EXPECT_EQ("at osprin_nn_input{.src_id: 12, .output_idx: 0}.", stream.str());
}

// ---- Extent alignment -----------------------------------------------------------------------

TEST(AlignedDimensions, LeftPadsWithOnes) {
  struct AlignCase {
    std::vector<uint32_t> dims;
    uint32_t N;
    std::vector<uint32_t> aligned;
  };
  // The result has N entries, with the given extents kept in order at the right end. For {5, 3}
  // and N = 4, two ones go in front, giving {1, 1, 5, 3}. When the count already equals N, nothing
  // is added.
  const AlignCase cases[] = {
      {{5, 3}, 4, {1, 1, 5, 3}},
      {{}, 4, {1, 1, 1, 1}},
      {{2, 3, 4, 5}, 4, {2, 3, 4, 5}},
      {{0, 7}, 4, {1, 1, 0, 7}},  // an unknown extent stays unknown
      {{9}, 1, {9}},
      {{}, 0, {}},
      {{6}, 3, {1, 1, 6}},
  };
  // Too many extents are reported at DEBUG severity, so the capture is opened at that level. The
  // check after the loop then shows that none of these cases, not even the empty result for N = 0,
  // took the failure path.
  LogCapture logs(android::base::DEBUG);
  for (const AlignCase& c : cases) {
    EXPECT_EQ(c.aligned, getAlignedDimensions(c.dims, c.N)) << "N " << c.N;
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// An empty list is also the correct answer for no extents with N = 0, so the result alone does not
// reveal a failure. The log line is what tells the two apart.
TEST(AlignedDimensions, TooManyExtentsGiveAnEmptyListAndOneDebugLine) {
  LogCapture logs(android::base::DEBUG);
  EXPECT_TRUE(getAlignedDimensions({1, 2, 3, 4, 5}, 4).empty());
  EXPECT_TRUE(getAlignedDimensions({1}, 0).empty());
  const auto lines = logs.lines();
  // This must stop the test on a mismatch, because the code below indexes lines[0] and lines[1].
  ASSERT_EQ(2u, lines.size()) << logs.dump();
  // The source line number is matched as \d+, so edits to that source do not break the test. The
  // rest of the message is fixed, including the failed condition with its two values, N first and
  // the extent count second.
  const std::regex first(
      R"(ml/tessel/kreo/src/OsprinUtils::\d+ -- failed N >= dims\.size\(\) \(4 >= 5\): )"
      R"(Error: constant data dimensions 5 exceeds alignment of 4)");
  EXPECT_TRUE(std::regex_match(lines[0].message, first)) << lines[0].message;
  EXPECT_EQ(android::base::DEBUG, lines[0].severity);
  EXPECT_THAT(lines[1].message,
              ::testing::EndsWith("(0 >= 1): Error: constant data dimensions 1 exceeds "
                                  "alignment of 0"));
}

// ---- Explicit pads ------------------------------------------------------------------------

TEST(ExplicitPadding, ClassifiesAgainstTheSamePads) {
  struct PadCase {
    int32_t inW, inH, strideW, strideH, filterW, filterH, left, right, top, bottom;
    osprin_nn_padding_type expected;
  };
  // Worked SAME case: input 8, stride 2, filter 3 gives 8 / 2 = 4 outputs, which span (4 - 1) * 2
  // + 3 = 9, one more than the input. The total pad is 1, split as 0 before and 1 after. For 224,
  // 2 and 7 the total is 111 * 2 + 7 - 224 = 5, split as 2 and 3. All-zero pads give VALID when
  // SAME would need some, and other combinations give NA.
  const PadCase cases[] = {
      {8, 8, 2, 2, 3, 3, 0, 1, 0, 1, NN_PAD_SAME},  // odd total: the extra pad goes after
      {8, 8, 2, 2, 3, 3, 1, 1, 1, 1, NN_PAD_NA},
      {8, 8, 2, 2, 3, 3, 0, 0, 0, 0, NN_PAD_VALID},
      {8, 8, 2, 2, 3, 3, 1, 0, 1, 0, NN_PAD_NA},    // the SAME pads mirrored
      {7, 7, 1, 1, 3, 3, 1, 1, 1, 1, NN_PAD_SAME},
      {7, 7, 1, 1, 1, 1, 0, 0, 0, 1, NN_PAD_NA},    // SAME needs no pad here at all
      {8, 6, 2, 1, 3, 3, 0, 1, 1, 1, NN_PAD_SAME},  // width and height differ
      {8, 6, 2, 1, 3, 3, 1, 1, 0, 1, NN_PAD_NA},    // ...and are not interchangeable
      {224, 224, 2, 2, 7, 7, 2, 3, 2, 3, NN_PAD_SAME},
      {4, 4, 0, 0, 6, 6, 1, 1, 1, 1, NN_PAD_SAME},  // a zero stride never divides
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, 0, 1,
       NN_PAD_NA},  // extreme sizes do not overflow
      {-4, -4, 1, 1, 3, 3, 0, 0, 0, 0, NN_PAD_VALID},
  };
  for (const PadCase& c : cases) {
    EXPECT_EQ(c.expected, getPadding(c.inW, c.inH, c.strideW, c.strideH, c.filterW, c.filterH,
                                     c.left, c.right, c.top, c.bottom))
        << c.inW << "x" << c.inH << " stride " << c.strideW << "x" << c.strideH << " filter "
        << c.filterW << "x" << c.filterH << " pads " << c.left << "," << c.right << ","
        << c.top << "," << c.bottom;
  }
}

// ---- Output descriptors and record equality ----------------------------------------------

osprin_nn_output descriptor(uint32_t rank, std::vector<uint32_t> sizes, uint32_t elementSize) {
  // Zeroed first, so that entries past the given sizes, the zero offset and the step size are all
  // 0. Equality looks at every one of them. Callers must pass no more than eight sizes, the length
  // of max_sizes.
  osprin_nn_output output{};
  output.rank = rank;
  for (size_t i = 0; i < sizes.size(); ++i) output.max_sizes[i] = sizes[i];
  output.elementsize = elementSize;
  return output;
}

TEST(OutputDescriptor, AlignsToFourDimensions) {
  struct DescriptorCase {
    std::vector<uint32_t> dims;
    uint32_t elementSize;
    osprin_nn_output expected;
  };
  // Shorter lists get leading ones, as in the alignment tests: {224, 224, 3} becomes {1, 224, 224,
  // 3} with rank 4. An empty list becomes four ones, not rank 0, so rank 0 marks only the list
  // that is too long.
  const DescriptorCase cases[] = {
      {{224, 224, 3}, 1, descriptor(4, {1, 224, 224, 3}, 1)},
      {{2, 3, 4, 5}, 4, descriptor(4, {2, 3, 4, 5}, 4)},
      {{}, 4, descriptor(4, {1, 1, 1, 1}, 4)},
      // Rank 5 cannot be a DSP shape: rank 0, no extents, the element size kept.
      {{1, 2, 3, 4, 5}, 2, descriptor(0, {}, 2)},
  };
  for (const DescriptorCase& c : cases) {
    const osprin_nn_output made = make_osprin_nn_output(c.dims, c.elementSize);
    // The operators live in the plug-in's namespace, out of reach of gtest's own lookup.
    EXPECT_TRUE(c.expected == made) << toString(made);
    EXPECT_EQ(0, made.zero_offset);
    EXPECT_EQ(0.0f, made.stepsize);
  }
}

TEST(RecordEquality, InputReferencesCompareBothFields) {
  // The second pair of parentheses is needed because the preprocessor does not treat braces as
  // grouping. Without it, the commas inside them would split the macro's arguments.
  EXPECT_TRUE((osprin_nn_input{0, 0} == osprin_nn_input{}));
  EXPECT_TRUE((osprin_nn_input{3, 1} == osprin_nn_input{3, 1}));
  EXPECT_TRUE((osprin_nn_input{3, 1} != osprin_nn_input{3, 2}));
  EXPECT_TRUE((osprin_nn_input{3, 1} != osprin_nn_input{4, 1}));
  // Equal records must also make != false, since an operator that always returned true would pass
  // the two checks above.
  EXPECT_FALSE((osprin_nn_input{3, 1} != osprin_nn_input{3, 1}));
}

TEST(RecordEquality, OutputDescriptorsCompareEveryField) {
  const osprin_nn_output base = descriptor(4, {1, 2, 3, 4}, 1);
  EXPECT_TRUE(base == descriptor(4, {1, 2, 3, 4}, 1));
  EXPECT_FALSE(base != descriptor(4, {1, 2, 3, 4}, 1));

  // Six copies of the base, each then changed in a single field, so a comparison that skips a
  // field fails for exactly one variant. A field added to the record needs a further copy here.
  std::vector<osprin_nn_output> variants(6, base);
  variants[0].rank = 3;
  variants[1].max_sizes[0] = 9;
  variants[2].max_sizes[7] = 1;  // even an entry past the rank counts
  variants[3].elementsize = 4;
  variants[4].zero_offset = -1;
  variants[5].stepsize = 0.25f;
  for (size_t i = 0; i < variants.size(); ++i) {
    EXPECT_TRUE(base != variants[i]) << "variant " << i;
    EXPECT_FALSE(base == variants[i]) << "variant " << i;
  }
  // The step size is compared as a number, not as bits.
  osprin_nn_output negativeZero = base;
  negativeZero.stepsize = -0.0f;
  EXPECT_TRUE(base == negativeZero);
  // A rank 0 descriptor without sizes equals a value-initialised record, the same form that the
  // rank 5 case above yields apart from its element size.
  EXPECT_TRUE(osprin_nn_output{} == descriptor(0, {}, 0));
}

// ---- Activation tables --------------------------------------------------------------------

TEST(ActivationTables, MapHostCodesToDspOperations) {
  struct ActivationCase {
    int32_t code;
    uint32_t quantized;
    uint32_t floating;
  };
  // Codes 0 to 3 are the known ones. Values on either side, such as -1 and 4, fall back to
  // operation 2 in both tables, so an unknown code gives the same result as no activation and is
  // not reported as an error by the return value.
  const ActivationCase cases[] = {
      {0, 2, 2},        // none: a plain copy
      {1, 21, 49},      // RELU
      {2, 170, 172},    // RELU1
      {3, 23, 50},      // RELU6
      {4, 2, 2},        // unknown codes count as none
      {-1, 2, 2},
      {INT32_MAX, 2, 2},
  };
  for (const ActivationCase& c : cases) {
    // The returned operation is cast to its number to compare it with the table, and a failure
    // then shows that number. The quantized and float lookups are separate functions and differ
    // for codes 1 to 3, so each code is tried on both.
    EXPECT_EQ(c.quantized, static_cast<uint32_t>(getQuantizedActivationFunction(c.code)))
        << "code " << c.code;
    EXPECT_EQ(c.floating, static_cast<uint32_t>(getFloatActivationFunction(c.code)))
        << "code " << c.code;
  }
}

}  // namespace
