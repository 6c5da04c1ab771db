#include "common/app/metadata.h"

#include <gtest/gtest.h>

#include "common/app/buildinfo.h"
#include "common/exception/exception.h"

namespace common::app {
namespace {

const char* kDocument = R"json({
  "FixedFileInfo": {"FileVersion": {"Major": 1, "Minor": 2, "Patch": 3, "Build": 4},
                    "ProductVersion": {"Major": 5}, "FileType": "01"},
  "StringFileInfo": {"FileDescription": "desc <&>", "LegalCopyright": "(c)",
                     "OriginalFilename": "kelvane-plugin", "ProductVersion": "1.0.0.1",
                     "ProductName": "Kelvane Agent Plugin"},
  "VarFileInfo": {"Translation": {"LangID": "0409"}}
})json";

Instant Now() {
  Instant t;
  runtime::util::ParseRFC3339("2026-03-01T10:15:02.5Z", t);
  return t;
}

TEST(MetadataTest, DecodesTheDocument) {
  io::StringWriter diag;
  auto [md, err] = MakeMetadata(
      {kDocument, "Sun, 01 Mar 2026 11:00:00 +0100", std::string(40, 'f')}, Now(), diag);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(diag.str(), "");
  EXPECT_EQ(md.FixedFileInfo.FileVersion.String(), "1.2.3.4");
  EXPECT_EQ(md.FixedFileInfo.ProductVersion.String(), "5.0.0.0");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_EQ(md.StringFileInfo.Description, "desc <&>");
  EXPECT_EQ(md.StringFileInfo.Copyright, "(c)");
  EXPECT_EQ(md.StringFileInfo.Filename, "kelvane-plugin");
  EXPECT_EQ(md.StringFileInfo.ProductName, "Kelvane Agent Plugin");
  EXPECT_EQ(md.BuildSHA, std::string(40, 'f'));
  EXPECT_EQ(runtime::util::FormatRFC3339Nano(md.CompiledOn), "2026-03-01T11:00:00+01:00");
  EXPECT_EQ(md.RunningSince, Now());
}

TEST(MetadataTest, CompileDates) {
  struct Case {
    std::string date;
    std::string want;  // "" when it must not parse
  } cases[] = {
      {"Sun, 01 Mar 2026 10:00:00 +0000", "2026-03-01T10:00:00Z"},
      {"Mon, 29 Feb 2016 23:59:59 -0530", "2016-02-29T23:59:59-05:30"},
      {"Sun, 29 Feb 2026 10:00:00 +0000", ""},  // no such day
      {"Xyz, 01 Mar 2026 10:00:00 +0000", ""},
      {"Sun, 01 Foo 2026 10:00:00 +0000", ""},
      {"Sun, 01 Mar 2026 24:00:00 +0000", ""},
      {"Sun, 01 Mar 2026 10:00:00 UTC", ""},
      {"Sun, 1 Mar 2026 10:00:00 +0000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    io::StringWriter diag;
    auto [md, err] = MakeMetadata({kDocument, c.date, ""}, Now(), diag);
    EXPECT_EQ(err, nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(md.CompiledOn, Now()) << c.date;
      EXPECT_NE(diag.str().find("parsing time"), std::string::npos) << c.date;
      EXPECT_EQ(diag.str().back(), '\n');
    } else {
      EXPECT_EQ(runtime::util::FormatRFC3339Nano(md.CompiledOn), c.want) << c.date;
      EXPECT_EQ(diag.str(), "") << c.date;
    }
  }
}

TEST(MetadataTest, BrokenDocumentKeepsWhatDecoded) {
  io::StringWriter diag;
  auto [md, err] =
      MakeMetadata({R"({"StringFileInfo":{"OriginalFilename":"k"},"FixedFileInfo":{"FileType":7}})",
                    "Sun, 01 Mar 2026 10:00:00 +0000", "c"},
                   Now(), diag);
  EXPECT_EQ(exception::CodeOf(err), "JSONFailedToDeserialize");
  EXPECT_EQ(md.StringFileInfo.Filename, "k");
  EXPECT_EQ(md.BuildSHA, "c");
}

TEST(MetadataTest, VersionRecordIsCompactAndEscaped) {
  Metadata md;
  md.StringFileInfo.Filename = "a<b>&c";
  md.StringFileInfo.ProductVersion = "9.9";
  md.FixedFileInfo.FileVersion = {1, 0, 0, 12};
  md.BuildSHA = std::string(40, '0');
  runtime::util::ParseRFC3339("2026-03-01T10:00:00+00:00", md.CompiledOn);
  runtime::util::ParseRFC3339("2026-03-02T08:30:00.120+02:00", md.RunningSince);
  io::StringWriter out;
  ASSERT_EQ(WriteVersionOf(VersionOf(md), out), nullptr);
  EXPECT_EQ(
      out.str(),
      R"({"name":"a\u003cb\u003e\u0026c","file_version":"1.0.0.12","product_version":"9.9",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"0000000000000000000000000000000000000000",)"
      R"("compiled_on":"2026-03-01T10:00:00Z","running_since":"2026-03-02T08:30:00.12+02:00"})");
}

// The packages, "-v" and the version record's product_version give one
// version, Major.Minor.Patch; the build number is the file version's fourth
// part alone.
TEST(MetadataTest, ShippedDocumentStatesOneProductVersion) {
  io::StringWriter diag;
  BuildValues values = EmbeddedBuildValues();
  auto [md, err] = MakeMetadata(values, Now(), diag);
  ASSERT_EQ(err, nullptr);
  const auto& product = md.FixedFileInfo.ProductVersion;
  const std::string triple = std::to_string(product.Major) + "." + std::to_string(product.Minor) +
                             "." + std::to_string(product.Patch);
  EXPECT_EQ(md.StringFileInfo.ProductVersion, triple);
  EXPECT_EQ(product.Build, 0) << "the product version has no build number";
  const auto& file = md.FixedFileInfo.FileVersion;
  EXPECT_EQ(std::to_string(file.Major) + "." + std::to_string(file.Minor) + "." +
                std::to_string(file.Patch),
            triple);
}

TEST(MetadataTest, ProcessMetadataIsMadeOnce) {
  auto [first, err] = GetMetadata();
  auto [second, err2] = GetMetadata();
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(first.RunningSince, second.RunningSince);
  EXPECT_EQ(first.BuildSHA, second.BuildSHA);
  EXPECT_EQ(first.StringFileInfo.Filename, "kelvane-plugin");
  EXPECT_EQ(std::string(kBuildCommit).size(), 40u);
  EXPECT_EQ(std::string(kBuildCommit).find_first_not_of("0123456789abcdef"), std::string::npos);

  auto [v, verr] = CreateVersion();
  EXPECT_EQ(verr, nullptr);
  EXPECT_EQ(v.Name, "kelvane-plugin");
  EXPECT_EQ(v.RunningSince, first.RunningSince);
  EXPECT_EQ(v.LastModifiedOn, runtime::util::ZeroInstant());
}

}  // namespace
}  // namespace common::app
