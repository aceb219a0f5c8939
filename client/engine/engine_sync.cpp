/*
 * Fills the engine's seams with the clipboard, collector, receive, send and resend functions, so
 * that the engine reaches them through stored callbacks. Most only forward their arguments;
 * rememberSent also builds the recent item for a transfer that was sent.
 */
#include "client/engine/engine_sync.h"

#include "client/clip/clipmark.h"
#include "client/engine/engine_batch.h"
#include "client/engine/engine_files.h"
#include "client/engine/engine_recv.h"
#include "client/engine/engine_send.h"

namespace tandril {

void installSync(Engine& e, syncOptions opt) {
  // The callbacks below keep this raw pointer, so a FileAccess passed in the options has to
  // outlive their use.
  platform::FileAccess* files = opt.files ? opt.files : &platform::FileAccess::Real();
  e.seams.newClipboard = [deps = opt.clipboard]() { return NewClipboard(deps); };
  e.seams.collect = [](Engine& eng, const RunArgs& a) { collect(eng, a); };
  e.seams.newFrameReader = [files](Engine& eng, const RunArgs& a) { return newFrameReader(eng, a, *files); };
  e.seams.setMarkReceived = [](bool on) { setMarkReceived(on); };
  e.seams.sendItem = sendItem;
  e.seams.sendFiles = [files](Engine& eng, const base::Context& ctx, const std::shared_ptr<const Box>& box,
                              const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>& out,
                              bool forced) { sendFiles(eng, ctx, box, paths, out, forced, *files); };
  e.seams.rememberSent = [](Engine& eng, const transfer& t) {
    RecentItem it;
    it.ID = t.id;
    it.Kind = t.kind;
    it.Bytes = t.bytes;
    static const base::Bytes kNone;
    // A transfer without a payload, such as a streamed file, gets its name from empty bytes here
    // and keeps its path instead of data.
    it.Name = recentName(t.kind, t.name, t.payload ? *t.payload : kNone);
    it.Sent = true;
    it.At = eng.clock().Now();
    it.data = t.payload;
    it.path = t.path;
    eng.rememberRecent(std::move(it));
    eng.rememberSend(t);
  };
  e.seams.sendStream = [files](Engine& eng, const RunArgs& a, const transfer& t,
                               const std::function<base::Error(std::span<const uint8_t>)>& writeFrame) {
    return sendStream(eng, a, t, writeFrame, *files);
  };
  // deliveryTracks::report asks this to fill in Resendable.
  e.seams.canResend = [](Engine& eng, uint64_t id) { return eng.canResend(id); };
}

}  // namespace tandril
