#include "client/engine/engine_files.h"

#include <filesystem>
#include <system_error>

#include "client/clip/clipboard.h"
#include "client/clip/clipconflict.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/media/fileread.h"
#include "client/media/filesave.h"
#include "base/pathutf8.h"

namespace tandril {

namespace {

namespace fs = std::filesystem;

constexpr base::Duration kFileQueueWait = std::chrono::seconds(30);

double filesMib(int64_t n) { return double(n) / 1048576.0; }

std::string fileBaseName(const std::string& p) {
  fs::path path(p);
  std::string name = base::PathToUTF8(path.filename());
  if (name.empty()) name = base::PathToUTF8(path.parent_path().filename());
  return name.empty() ? p : name;
}

struct fileInfo {
  std::string path;
  std::string name;
  int64_t size = 0;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> splitConflictToolFiles(
    const std::vector<std::string>& paths) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& p : paths) (isConflictToolPath(p) ? out.first : out.second).push_back(p);
  return out;
}

void sendFiles(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
               const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>& outbound, bool forced,
               platform::FileAccess& fsa) {
  auto [tool, rest] = splitConflictToolFiles(paths);
  if (!tool.empty()) {
    e.log("%s", Tf("engine.clipconflict.skip", int(tool.size())));
    warnClipConflict(e);
    if (rest.empty()) return;
  }

  std::vector<fileInfo> files;
  std::vector<std::string> skipped;
  int64_t total = 0;
  for (const auto& p : rest) {
    const std::string name = fileBaseName(p);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
      skipped.push_back(Tf("engine.fileisunreadable", name));
      continue;
    }
    if (fs::is_directory(st)) {
      skipped.push_back(Tf("engine.fileisdir", name));
      continue;
    }
    // Pipes and devices have no size to send and would block the read.
    const auto size = fs::is_regular_file(st) ? fs::file_size(p, ec) : 0;
    if (ec || !fs::is_regular_file(st)) {
      skipped.push_back(Tf("engine.fileisunreadable", name));
      continue;
    }
    if (int64_t(size) > maxSendFileBytes) {
      skipped.push_back(Tf("engine.filetoobig", name, filesMib(int64_t(size)), 128));
      continue;
    }
    files.push_back({p, name, int64_t(size)});
    total += int64_t(size);
  }
  if (!skipped.empty()) e.warn("%s", Tf("engine.someskipped", int(skipped.size()), joined(skipped)));
  if (files.empty()) return;

  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  for (const auto& f : files) {
    names.push_back(f.name);
    sizes.push_back(f.size);
  }
  PickRequest req;
  req.Kind = KindFile;
  req.Bytes = total;
  req.Names = names;
  auto [targets, ok] = e.targetsFor(ctx, forced, std::move(req));
  if (!ok) {
    if (!ctx.Done()) e.log("%s", T("engine.pickcanceled"));
    return;
  }

  if (e.needsAsk(total)) {
    SendAsk ask;
    ask.Kind = KindFile;
    ask.Total = total;
    ask.Names = names;
    ask.Sizes = sizes;
    ask.Targets = targets;
    auto [answer, yes] = e.confirm(ctx, ask);
    if (ctx.Done()) return;  // a stop while the question was open sends nothing
    if (!yes) {
      e.log("%s", T("engine.fileskipped"));
      return;
    }
    if (targets && !answer.empty()) targets = answer;
  }
  const uint8_t flags = targets ? flagRouted : 0;

  for (const auto& f : files) {
    if (ctx.Done()) return;
    auto content = readFileRetry(ctx, f.path, e.clock(), fsa);
    if (!content) {
      if (ctx.Done()) return;
      e.warn("%s", fileReadFailMsg(f.name, content.error()));
      continue;
    }
    auto encoded = EncodeFilePayload(f.name, *content);
    if (!encoded || int64_t(encoded->size()) > maxItemBytes) {
      e.log("%s", Tf("engine.filetoobig", f.name, filesMib(int64_t(content->size())), 128));
      continue;
    }
    content = base::Bytes{};
    auto payload = std::make_shared<const base::Bytes>(std::move(encoded).value());
    // A send counts as a repeat only once it was queued (countOutgoing below).
    if (!e.checkOutgoing(KindFile, *payload)) continue;

    const uint64_t id = newXferID();
    auto frames = BuildFramesFlags(*box, KindFile, flags, id, *payload);
    if (!frames) {
      e.log("%s", Tf("engine.encfailed", frames.error()));
      continue;
    }

    Event start;
    start.Kind = EvSendStart;
    start.ID = id;
    start.ItemKind = KindFile;
    start.Bytes = int64_t(payload->size());
    start.Text = f.name;
    start.Targets = targets.value_or(DeviceIDs{});
    e.emit(std::move(start));

    auto t = std::make_shared<transfer>();
    t->id = id;
    t->kind = KindFile;
    t->flags = 0;
    t->frames = std::move(frames).value();
    t->bytes = int64_t(payload->size());
    t->name = f.name;
    t->targets = targets;
    t->payload = payload;

    auto limit = base::Context::WithTimeout(ctx, kFileQueueWait, e.clock());
    const base::PushStatus st = outbound->Push(std::move(t), limit);
    limit.Cancel();
    if (st == base::PushStatus::Ok) {
      e.countOutgoing(KindFile, *payload);
      continue;
    }
    // The start was reported: end its row.
    Event failed;
    failed.Kind = EvSendFailed;
    failed.ID = id;
    failed.ItemKind = KindFile;
    failed.Text = f.name;
    e.emit(std::move(failed));
    if (ctx.Done()) return;
    e.log("%s", T("engine.queuefull"));
  }
}

bool Recopy(Engine& e, uint64_t id, platform::FileAccess& fsa) {
  auto item = e.recent.find(id);
  std::shared_ptr<Clipboard> clip = e.clipboard();
  if (!item || !clip) return false;
  if (!item->path.empty()) return !clip->WriteFiles({item->path});
  if (item->Kind == KindFile) {
    if (!item->data) return false;
    auto f = DecodeFilePayload(*item->data);
    if (!f) return false;
    auto saved = saveIncomingFile(f->name, f->content, fsa);
    if (!saved) return false;
    return !clip->WriteFiles({*saved});
  }
  if (!item->data || item->data->empty()) return false;
  clip->Write(item->Kind, *item->data);
  return true;
}

}  // namespace tandril
