// Chip classification and the choice of the DSP-side library, over identification files
// presented in a temporary folder.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "OsprinUtils.h"
#include "SocUtility.h"
#include "kreo/testing/LogCapture.h"
#include "kreo/testing/SocFixture.h"

namespace {

using android::nn::soc::get_orvalo_model;
using android::nn::soc::get_orvalo_model_from_firmware_version;
using android::nn::soc::isLurnSupported;
using kreo::testing::LogCapture;
using kreo::testing::SocFixture;
using vorn::tessel::kreo::getSkelUriIfSupported;

constexpr const char kPrimary[] =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";
constexpr const char kSecondary[] =
    "file:///libosprin_nn_skel_secondary.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&"
    "_dom=vexu";

std::string flavourLine(const std::string& flavour) {
  return "\"Product_Flavor\": \"" + flavour + "\"\n";
}

// Expects the refusal: the error line, then the runtime error with its text.
void expectRefused() {
  LogCapture logs;
  try {
    getSkelUriIfSupported();
    ADD_FAILURE() << "the chip was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to detect supported SOC.", e.what());
  }
  EXPECT_EQ(1u, logs.count(android::base::ERROR, "NO SUPPORTED SOC DETECTED")) << logs.dump();
}

struct IdCase {
  int socId;
  int model;
};

// Every identifier of the chip table, with its model.
const IdCase kTable[] = {
    {321, 1},  {336, 1},  {337, 1},  {341, 1},  {339, 2},  {365, 2},  {356, 3},  {361, 3},
    {366, 4},  {367, 4},  {368, 4},  {369, 4},  {384, 5},  {386, 5},  {400, 6},  {404, 6},
    {407, 6},  {410, 7},  {415, 8},  {417, 9},  {420, 9},  {444, 9},  {425, 10}, {441, 10},
    {450, 11}, {455, 11}, {457, 11}, {460, 12}, {461, 12}, {475, 12}, {476, 12}, {482, 13},
    {491, 13}, {496, 14}, {497, 14}, {500, 15}, {505, 16}, {507, 16}, {515, 17},
};

TEST(SocModel, EveryTableIdentifierGivesItsModel) {
  SocFixture chip;
  for (const IdCase& c : kTable) {
    chip.socId(std::to_string(c.socId) + "\n");
    EXPECT_EQ(c.model, get_orvalo_model()) << "identifier " << c.socId;
  }
}

TEST(SocModel, NoOtherIdentifierAroundTheTableHasAModel) {
  SocFixture chip;
  int recognised = 0;
  for (int id = 300; id <= 530; ++id) {
    chip.socId(std::to_string(id));
    if (get_orvalo_model() != 0) ++recognised;
  }
  EXPECT_EQ(static_cast<int>(sizeof(kTable) / sizeof(kTable[0])), recognised);
}

TEST(SocModel, IdentifierOutsideTheTableIsModelZeroWithoutFirmwareLookup) {
  SocFixture chip;
  // A firmware flavour that would name model 1 must not be consulted.
  chip.firmware(flavourLine("8150"));
  for (int id : {0, 320, 322, 414, 416, 516, 999}) {
    chip.socId(std::to_string(id));
    EXPECT_EQ(0, get_orvalo_model()) << "identifier " << id;
    expectRefused();
  }
}

TEST(SocModel, IdentifierTextIsReadFromItsLeadingDigits) {
  struct TextCase {
    const char* text;
    int model;
  };
  const TextCase cases[] = {
      {"", 0},         // empty file
      {"abc", 0},      // no digits
      {"\n415", 0},    // digits only after the start
      {"x415", 0},     //
      {"-415", 0},     // no sign
      {"415", 8},      //
      {"415\n", 8},    // the usual trailing newline
      {"415abc", 8},   // digits end the number
      {"4150", 0},     // four digits: not in the table
      {"41500", 0},    // only four bytes are read, giving 4150
      {"0415", 8},     // leading zero
  };
  SocFixture chip;
  chip.firmware(flavourLine("8150"));
  for (const TextCase& c : cases) {
    chip.socId(c.text);
    EXPECT_EQ(c.model, get_orvalo_model()) << "text \"" << c.text << "\"";
  }
}

TEST(SocModel, LegacyIdentifierFileServesWhenTheFirstIsAbsent) {
  SocFixture chip;
  chip.legacySocId("339");
  EXPECT_EQ(2, get_orvalo_model());
  // With both present the first one decides.
  chip.socId("515");
  EXPECT_EQ(17, get_orvalo_model());
}

TEST(SocModel, FirmwareFlavourServesWhenNoIdentifierFileExists) {
  struct FirmwareCase {
    std::string contents;
    int model;
  };
  const FirmwareCase cases[] = {
      {flavourLine("6150"), 4},
      {flavourLine("6150_iot"), 4},
      {flavourLine("8150"), 1},
      {flavourLine("8150_au"), 1},
      {flavourLine("9220"), 17},
      {flavourLine("9220_pro"), 17},
      // Whole-string comparison: neither a longer suffix nor a shorter one matches.
      {flavourLine("6150_io"), 0},
      {flavourLine("6150_iots"), 0},
      {flavourLine("61500"), 0},
      {flavourLine("1234"), 0},
      // Spacing around the key and the colon, and text around the pair.
      {"{\n  \t\"Product_Flavor\"  :  \"8150_au\",\n}\n", 1},
      // The first line that matches ends the search; blank lines are skipped.
      {"\n\n\"Other\": \"6150\"\n" + flavourLine("9220") + flavourLine("6150"), 17},
      // The key is case-sensitive and the flavour must start with a digit.
      {"\"product_flavor\": \"6150\"\n", 0},
      {flavourLine("x6150"), 0},
      {"", 0},
      {"\"Product_Flavor\": \"6150\"", 4},  // no final newline
  };
  for (const FirmwareCase& c : cases) {
    SocFixture chip;
    chip.firmware(c.contents);
    EXPECT_EQ(c.model, get_orvalo_model_from_firmware_version()) << c.contents;
    EXPECT_EQ(c.model, get_orvalo_model()) << c.contents;
  }
}

TEST(SocModel, NoIdentificationFileAtAllIsModelZero) {
  SocFixture chip;
  EXPECT_EQ(0, get_orvalo_model_from_firmware_version());
  EXPECT_EQ(0, get_orvalo_model());
  expectRefused();
}

TEST(SocModel, IdentifierThatOpensButCannotBeReadIsModelZero) {
  SocFixture chip;
  // A folder where the identifier file should be: it opens, the read fails, and the result
  // is no identifier; the firmware is not consulted because the open succeeded.
  chip.write(std::string(SocFixture::kSocIdPath) + "/inner", "415");
  chip.firmware(flavourLine("6150"));
  EXPECT_EQ(0, get_orvalo_model());
}

TEST(SkeletonSelection, SupportedModelsGetTheirLibraryOthersAreRefused) {
  struct SkelCase {
    int socId;
    const char* uri;  // null: refused
    bool tensorProcessor;
  };
  const SkelCase cases[] = {
      {321, kPrimary, false},    // model 1
      {356, kSecondary, false},  // model 3
      {361, kSecondary, false},  // model 3
      {366, kPrimary, false},    // model 4
      {415, kPrimary, false},    // model 8
      {476, kPrimary, false},    // model 12
      {482, nullptr, true},      // model 13
      {491, nullptr, true},      // model 13
      {496, kPrimary, false},    // model 14
      {500, nullptr, true},      // model 15
      {505, nullptr, true},      // model 16
      {507, nullptr, true},      // model 16
      {515, kPrimary, false},    // model 17
  };
  SocFixture chip;
  for (const SkelCase& c : cases) {
    SCOPED_TRACE("identifier " + std::to_string(c.socId));
    chip.socId(std::to_string(c.socId));
    EXPECT_EQ(c.tensorProcessor, isLurnSupported());
    if (c.uri != nullptr) {
      EXPECT_STREQ(c.uri, getSkelUriIfSupported());
    } else {
      expectRefused();
    }
  }
}

TEST(SkeletonSelection, FirmwareFlavourSelectsAsTheIdentifierWould) {
  SocFixture chip;
  chip.firmware(flavourLine("9220_pro"));
  EXPECT_STREQ(kPrimary, getSkelUriIfSupported());
  EXPECT_FALSE(isLurnSupported());
}

}  // namespace
