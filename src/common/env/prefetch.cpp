/*
 * Wraps another Env so that `bash -c` command lines can be started early, each on its own thread,
 * and their results claimed later. Prefetch keys a heap-held Pending by its command line; the
 * worker writes the wrapped Env's answer into it. GetCommandReader claims an entry only for
 * exactly ("bash", {"-c", line}): it removes it, joins the worker and moves the result out. Every
 * other call goes straight to the wrapped Env. The destructor joins runs that were never claimed.
 */
#include "common/env/prefetch.h"

#include <system_error>

namespace common::env {

PrefetchingEnv::PrefetchingEnv(std::shared_ptr<Env> base) : base_(std::move(base)) {}

PrefetchingEnv::~PrefetchingEnv() {
  for (auto& [command, pending] : pending_) {
    // Joining here keeps each worker from writing into a Pending after the map that owns it is
    // destroyed.
    if (pending->worker.joinable()) pending->worker.join();
  }
}

void PrefetchingEnv::Prefetch(const std::vector<std::string>& commandLines) {
  for (const std::string& command : commandLines) {
    // A line already waiting is not started twice, so Prefetch({"x", "x"}) gives one run.
    if (pending_.count(command) != 0) continue;
    auto pending = std::make_unique<Pending>();
    // The worker keeps this raw pointer, so the Pending must stay alive until after its join.
    Pending* slot = pending.get();
    try {
      slot->worker = std::thread([this, slot, command] {
        slot->result = base_->GetCommandReader("bash", {"-c", command});
      });
    } catch (const std::system_error&) {
      // Here `pending` is dropped with a thread that never started, so destroying it needs no
      // join.
      continue;  // no thread: the command runs when it is asked for
    }
    pending_.emplace(command, std::move(pending));
  }
}

std::pair<Stream, Error> PrefetchingEnv::GetCommandReader(const std::string& name,
                                                          const std::vector<std::string>& args) {
  if (name != "bash" || args.size() != 2 || args[0] != "-c") {
    return base_->GetCommandReader(name, args);
  }
  auto it = pending_.find(args[1]);
  if (it == pending_.end()) return base_->GetCommandReader(name, args);
  // Erasing the entry before the join means asking for the same line again runs it anew through
  // the wrapped Env.
  std::unique_ptr<Pending> pending = std::move(it->second);
  pending_.erase(it);
  // The join ensures the worker has finished writing `result` before it is moved out.
  pending->worker.join();
  return std::move(pending->result);
}

std::pair<Stream, Error> PrefetchingEnv::GetDirectoryFileCount(
    const std::string& pathTemplate, const std::vector<std::vector<std::string>>& columns) {
  return base_->GetDirectoryFileCount(pathTemplate, columns);
}

std::pair<std::string, Error> PrefetchingEnv::GetExeDir() { return base_->GetExeDir(); }

std::pair<Stream, Error> PrefetchingEnv::GetFileReader(const std::string& path) {
  return base_->GetFileReader(path);
}

}  // namespace common::env
