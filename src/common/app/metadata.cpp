#include "common/app/metadata.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/app/buildinfo.h"
#include "common/json/serializer.h"
#include "common/runtime/util/format.h"

namespace common::app {
namespace {

using runtime::util::Errorf;

constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";

// Index of word in names, or -1.
template <size_t N>
int IndexOf(std::string_view word, const std::array<std::string_view, N>& names) {
  auto it = std::find(names.begin(), names.end(), word);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Parses "Mon, 02 Jan 2006 15:04:05 -0700": the day name must be one, the
// date and time must exist, the zone is a sign and four digits.
Error ParseRFC1123Z(std::string_view text, Instant& out) {
  auto fail = [&] {
    return Errorf("parsing time %s as %s: cannot parse",
                  {"\"" + std::string(text) + "\"", "\"" + std::string(kRFC1123Z) + "\""});
  };
  if (text.size() != kRFC1123Z.size()) return fail();
  using runtime::util::ReadDigits;
  unsigned day, year, hour, minute, second, zh, zm;
  const int month = IndexOf(text.substr(8, 3), runtime::util::kMonthAbbreviations) + 1;
  bool ok = IndexOf(text.substr(0, 3), runtime::util::kWeekdayAbbreviations) >= 0 &&
            text.substr(3, 2) == ", " && ReadDigits(text, 5, 2, day) && text[7] == ' ' &&
            month > 0 && text[11] == ' ' && ReadDigits(text, 12, 4, year) && text[16] == ' ' &&
            ReadDigits(text, 17, 2, hour) && text[19] == ':' && ReadDigits(text, 20, 2, minute) &&
            text[22] == ':' && ReadDigits(text, 23, 2, second) && text[25] == ' ' &&
            (text[26] == '+' || text[26] == '-') && ReadDigits(text, 27, 2, zh) &&
            ReadDigits(text, 29, 2, zm);
  if (!ok || hour > 23 || minute > 59 || second > 59 || zm > 59 || day < 1 ||
      day > runtime::util::DaysInMonth(year, static_cast<unsigned>(month))) {
    return fail();
  }
  runtime::util::CivilTime c;
  c.year = year;
  c.month = static_cast<unsigned>(month);
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  const int32_t offset = static_cast<int32_t>(zh * 3600 + zm * 60) * (text[26] == '-' ? -1 : 1);
  Instant t = runtime::util::FromCivilUTC(c);
  t.sec -= offset;
  t.offset = offset;
  out = t;
  return nullptr;
}

}  // namespace

std::string SymanticVersion::String() const {
  return runtime::util::Sprintf("%d.%d.%d.%d", {Major, Minor, Patch, Build});
}

BuildValues EmbeddedBuildValues() { return {kVersionDocument, kCompileDate, kBuildCommit}; }

std::pair<Metadata, Error> MakeMetadata(const BuildValues& values, const Instant& now,
                                        io::Writer& diag) {
  Instant compiled;
  if (Error err = ParseRFC1123Z(values.compile_date, compiled)) {
    // Standard output carries the response alone, so the reason goes to diag.
    (void)diag.Write(err->Message() + "\n");  // a diagnostic; nothing depends on it
    compiled = now;
  }
  Metadata md;
  md.RunningSince = runtime::util::InLocal(now);
  md.BuildSHA = values.commit;
  md.CompiledOn = compiled;
  Error err = json::FactoryJSONImpl().GetDeserializerJSON()->ReadString(&md, values.document);
  return {md, err};
}

std::pair<Metadata, Error> GetMetadata() {
  static bool made = false;
  static Metadata md;
  if (made) return {md, nullptr};
  auto diag = io::NewFdWriter(STDERR_FILENO, false);
  auto [record, err] =
      MakeMetadata(EmbeddedBuildValues(), runtime::util::SystemClock()->Now(), *diag);
  md = std::move(record);
  made = true;
  return {md, err};
}

Version VersionOf(const Metadata& md) {
  Version v;
  v.Name = md.StringFileInfo.Filename;
  v.FileVersion = md.FixedFileInfo.FileVersion.String();
  v.ProductVersion = md.StringFileInfo.ProductVersion;
  v.BuildSHA = md.BuildSHA;
  v.CompiledOn = md.CompiledOn;
  v.RunningSince = md.RunningSince;
  return v;
}

std::pair<Version, Error> CreateVersion() {
  auto [md, err] = GetMetadata();
  if (err) return {Version{}, err};
  return {VersionOf(md), nullptr};
}

Error WriteVersionOf(const Version& v, io::Writer& stream) {
  auto [text, err] = json::Marshal(v, 0, true);
  if (err) return err;
  return stream.Write(text);
}

Error WriteVersion(io::Writer& stream) {
  auto [v, err] = CreateVersion();
  if (err) return err;
  return WriteVersionOf(v, stream);
}

}  // namespace common::app

namespace common::json {

namespace {

Record VersionFields(app::SymanticVersion& v) {
  return {Field::Int("major", &v.Major), Field::Int("minor", &v.Minor),
          Field::Int("patch", &v.Patch), Field::Int("build", &v.Build)};
}

}  // namespace

Record Describe<app::Metadata>::Fields(app::Metadata& m) {
  return {
      Field::Object(
          "FixedFileInfo",
          {
              Field::Object("FileVersion", VersionFields(m.FixedFileInfo.FileVersion)),
              Field::Object("ProductVersion", VersionFields(m.FixedFileInfo.ProductVersion)),
              Field::String("FileType", &m.FixedFileInfo.FileType),
          }),
      Field::Object("StringFileInfo",
                    {
                        Field::String("FileDescription", &m.StringFileInfo.Description),
                        Field::String("LegalCopyright", &m.StringFileInfo.Copyright),
                        Field::String("OriginalFilename", &m.StringFileInfo.Filename),
                        Field::String("ProductVersion", &m.StringFileInfo.ProductVersion),
                        Field::String("ProductName", &m.StringFileInfo.ProductName),
                    }),
      Field::Instant("RunningSince", &m.RunningSince),
      Field::Instant("CompiledOn", &m.CompiledOn),
      Field::String("BuildSHA", &m.BuildSHA),
  };
}

Record Describe<app::Version>::Fields(app::Version& v) {
  return {
      Field::String("name", &v.Name),
      Field::String("file_version", &v.FileVersion),
      Field::String("product_version", &v.ProductVersion),
      Field::Instant("lastModifiedOn", &v.LastModifiedOn),
      Field::String("build_sha", &v.BuildSHA),
      Field::Instant("compiled_on", &v.CompiledOn),
      Field::Instant("running_since", &v.RunningSince),
  };
}

}  // namespace common::json
