// The configuration file's text through the record decoder and the
// once-per-process read with its defaults, then what start-up does with the
// record: the route paths become path templates of the router, the level and
// log-file numbers go to the logger configuration. The defaults must hold
// whatever the file holds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/io/stream.h"
#include "common/json/serializer.h"
#include "common/plugin/protocol/http/router.h"
#include "common/runtime/logger/config.h"
#include "config/cfg_dal.h"
#include "config/cfg_fields.h"
#include "config/cfg_service.h"
#include "config/testing.h"

namespace {

using common::exception::Error;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "configuration: %s\n", what);
  std::abort();
}

// The file is decoded from memory; a stream of the same bytes must give the
// same record and the same error.
void CheckStreamAgrees(std::string_view text) {
  model::KvanePluginConfig fromText, fromStream;
  Error textErr = common::json::DecodeText(&fromText, text);
  auto stream = common::io::NewStringReader(std::string(text));
  Error streamErr = common::json::Deserialize(&fromStream, *stream);
  if (!textErr != !streamErr || (textErr && textErr->Message() != streamErr->Message())) {
    Violation("memory and stream decoding disagree on the error");
  }
  // Compared through the field table, so a member added later is compared too.
  if (!common::json::SameFields(fromText, fromStream))
    Violation("memory and stream decoding disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The configuration file holds the fuzz input.
  static const auto reader = common::json::FactoryJSONImpl().GetDeserializerJSON();
  config::testing::FakeDal dal;
  dal.configErr =
      reader->ReadString(&dal.config, std::string_view(reinterpret_cast<const char*>(data), size));
  config::ConfigCache cache;
  auto [cfg, err] = cache.Get(dal);

  if (cfg.PluginPath.KvaneCollection.empty()) Violation("no state path");
  if (cfg.PluginPath.Configuration.empty()) Violation("no configuration path");
  auto suffix = cfg.URLSuffix.find("kelvaneCollection");
  if (suffix == cfg.URLSuffix.end() || suffix->second.empty()) Violation("no state destination");
  if (err && cfg.URLSuffix.size() != 1) Violation("destinations kept from a broken file");

  // The routes as the listener registers them; each path must match itself
  // when it holds no template variable. Compiling the router is costly, so it
  // is done only for paths that are not plain printable text.
  const std::string paths[] = {cfg.PluginPath.KvaneCollection, cfg.PluginPath.KvaneUptime,
                               cfg.PluginPath.Configuration};
  bool unusual = false;
  for (const auto& p : paths) {
    for (char c : p) unusual = unusual || c == '{' || c == '}' || c < ' ' || c > '~';
  }
  if (unusual) {
    common::plugin::protocol::http::Router router;
    for (const auto& p : paths) router.Add(p);
    std::map<std::string, std::string> vars;
    for (size_t i = 0; i < 3; ++i) {
      auto entry = router.Match(paths[i], vars);
      if (paths[i].find_first_of("{}") == std::string::npos && (!entry || *entry > i)) {
        Violation("a literal route path does not match itself");
      }
    }
    router.Match("/kelvane", vars);
  }

  // Start-up hands these to the logger, whose rules replace values <= 0.
  common::runtime::logger::Config log;
  log.MaxSize = cfg.MaxLogFileSizeInMB;
  log.MaxBackups = cfg.OldLogFileToKeep;
  log.Level = cfg.LogLevel;
  if (log.maxSize() <= 0 || log.maxBackups() <= 0) Violation("log file limits not positive");
  (void)log.logLevel();

  // The record in the file layout (an unset level has no JSON form).
  static const auto writer = common::json::FactoryJSONImpl().GetSerializerJSON();
  if (!cfg.LogLevel.Empty()) {
    auto [text, werr] = writer->WriteByteStream(cfg);
    if (werr) Violation("the record could not be written");
    model::KvanePluginConfig again;
    if (reader->ReadString(&again, text)) Violation("the written record could not be read");
    if (!common::json::SameFields(again, cfg)) {
      Violation("the record read back differs");
    }
  }
  CheckStreamAgrees(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
