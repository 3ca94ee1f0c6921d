/*
 * Serves the History page's list, delete and copy commands. Listing filters the takes in their
 * stored order and pages with a cursor made of the last item's creation time and id, not an index,
 * so takes added or deleted between two pages do not shift the next one. Deleting saves the
 * shortened list first and removes the audio files afterwards, all under the takes lock. Copying
 * reads the text under that lock, then waits for the clipboard worker in a blocking part with the
 * lock released.
 */
#include "commands/takes_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dictionary/folding.h"
#include "ipc/event_writers.h"
#include "ipc/json_writer.h"
#include "pipeline/take_status.h"
#include "runtime/base64.h"
#include "runtime/utf8.h"
#include "store/io_failure.h"

namespace quillora::commands {

using store::IpcErrorCode;

namespace {

// The characters encode_take_cursor leaves after its replacements. '+', '/' and '=' fail, so
// padded or standard base64 is refused as a cursor.
bool url_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Byte order; a prefix comes first.
bool bytes_less(std::string_view a, std::string_view b) { return a < b; }

// Whether take comes after the cursor's position in take order.
bool after_cursor(const store::TakeRecord& take, const std::pair<std::string, std::string>& cursor) {
  // Take order runs downwards: the smaller created_at comes later, and on a tie the smaller id.
  // After the cursor ("T2", "b") come ("T1", "z") and ("T2", "a"), but not ("T2", "b") itself, so
  // a page does not repeat the last item of the one before. Paging needs the stored takes to be in
  // this order.
  if (bytes_less(take.created_at, cursor.first)) return true;
  return take.created_at == cursor.first && bytes_less(take.id, cursor.second);
}

void write_item(const store::TakeRecord& take, const std::filesystem::path& audio_folder, ipc::JsonWriter& out) {
  out.begin_object();
  out.key("id").string(take.id);
  out.key("createdAt").string(take.created_at);
  out.key("status").string(store::enum_text(take.status));
  out.key("durationMs").unsigned_number(take.duration_ms);
  out.key("words").unsigned_number(take.words);
  out.key("preview").string(store::take_text_preview(take.text));
  out.key("errorCode").optional_string(take.error_code);
  // Worked out for each listing and not read from a stored flag, so a take without its recording
  // is still listed, with false here.
  out.key("audioAvailable").boolean(store::existing_take_audio_path(audio_folder, take).has_value());
  out.key("engine").string(store::enum_text(take.engine));
  out.key("tier");
  // tier_id_json already gives JSON, hence raw. As with the other optional values, the key is
  // written even when there is none, so each item has the same keys.
  if (take.tier)
    out.raw(ipc::tier_id_json(*take.tier));
  else
    out.null();
  out.key("language").string(take.language.text());
  out.key("delivery");
  if (take.delivery)
    out.string(store::enum_text(*take.delivery));
  else
    out.null();
  out.key("polish");
  if (take.polish) {
    const store::PolishRecord& p = *take.polish;
    out.begin_object();
    out.key("state").string(store::enum_text(p.state));
    out.key("mode").string(store::enum_text(p.mode));
    out.key("reason");
    if (p.reason)
      out.string(store::enum_text(*p.reason));
    else
      out.null();
    out.key("creditsCharged");
    if (p.credits_charged)
      out.unsigned_number(*p.credits_charged);
    else
      out.null();
    out.end_object();
  } else {
    out.null();
  }
  out.key("originalPreview");
  if (take.original_text)
    out.string(store::take_text_preview(take.original_text));
  else
    out.null();
  out.end_object();
}

}  // namespace

std::string encode_take_cursor(std::string_view created_at, std::string_view id) {
  // The line feed parts the two values, and decoding splits at the first one, so created_at must
  // not contain a line feed.
  std::string plain;
  plain.reserve(created_at.size() + 1 + id.size());
  plain.append(created_at).push_back('\n');
  plain.append(id);
  std::string text =
      ql::rt::base64_encode(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::pair<std::string, std::string>> decode_take_cursor(std::string_view cursor) {
  if (!std::all_of(cursor.begin(), cursor.end(), url_safe_char)) return std::nullopt;
  // Unpadded base64 leaves a remainder of 0, 2 or 3. One single character over carries 6 bits, too
  // few for a byte.
  if (cursor.size() % 4 == 1) return std::nullopt;
  std::string standard(cursor);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // Puts the padding back: 6 characters get 2, 7 get 1. The outer modulo keeps a length of 8 from
  // getting 4.
  standard.append((4 - standard.size() % 4) % 4, '=');
  const ql::rt::Base64Decode decoded = ql::rt::base64_decode(standard);
  if (!decoded.ok()) return std::nullopt;
  const std::string_view plain(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size());
  if (!ql::rt::is_valid_utf8(plain)) return std::nullopt;
  // An empty cursor passes the checks on characters and length, but has no line feed and is
  // refused at the latest here.
  const size_t lf = plain.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(plain.substr(0, lf)), std::string(plain.substr(lf + 1))};
}

ipc::Answer takes_list(app::AppState& state, const std::optional<std::string>& query,
                       const std::optional<std::string>& cursor, std::optional<uint32_t> limit_arg) {
  // The whole listing runs under the takes lock: matching holds pointers into store.takes, and the
  // page and the total must describe the same list.
  return state.takes.with([&](const store::TakesStore& store) -> ipc::Answer {
    const uint32_t limit = limit_arg.value_or(kDefaultTakesLimit);
    if (limit < 1 || limit > 100) return store::ipc_error_out_of_range("limit", "1..=100");
    std::string folded_query;
    if (query) {
      if (query->size() > kMaxTakesQuery || query->find('\0') != std::string::npos)
        return store::ipc_error_out_of_range("query", "0..=512 bytes, no NUL");
      // The query is folded like the previews below, so both sides compare in one form. No query,
      // or one that folds to nothing, filters nothing out.
      folded_query = dictionary::fold_to_string(*query);
    }
    std::optional<std::pair<std::string, std::string>> position;
    if (cursor) {
      position = decode_take_cursor(*cursor);
      if (!position) return store::ipc_error_for_field("unknown cursor", "cursor");
    }

    std::vector<const store::TakeRecord*> matching;
    for (const store::TakeRecord& take : store.takes) {
      // The search covers what take_text_preview returns, not the take's text as such. A take
      // without a match is left out of the total too.
      if (!folded_query.empty() &&
          dictionary::fold_to_string(store::take_text_preview(take.text)).find(folded_query) == std::string::npos)
        continue;
      matching.push_back(&take);
    }
    size_t start = 0;
    if (position) {
      // Starting from the end means that a cursor with nothing after it gives an empty page, not
      // the first page again. The cursor's own take need not exist any more, since only its
      // position is compared.
      start = matching.size();
      for (size_t i = 0; i < matching.size(); ++i) {
        if (after_cursor(*matching[i], *position)) {
          start = i;
          break;
        }
      }
    }
    // With 45 matches and a limit of 20, start 20 gives end 40 and a nextCursor from item 39;
    // start 40 gives end 45 and null, as the list is used up.
    const size_t end = std::min(matching.size(), start + limit);

    ipc::JsonWriter out;
    out.begin_object();
    out.key("items").begin_array();
    for (size_t i = start; i < end; ++i) write_item(*matching[i], store.audio_folder, out);
    out.end_array();
    out.key("nextCursor");
    if (end < matching.size() && end > start)
      out.string(encode_take_cursor(matching[end - 1]->created_at, matching[end - 1]->id));
    else
      out.null();
    // Counts the matches of the query on all pages, whatever the cursor and limit.
    out.key("total").unsigned_number(matching.size());
    out.end_object();
    return out.take();
  });
}

ipc::Answer takes_delete(app::App& app, pipeline::PipelineEvents& events, const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxDeleteIds) return store::ipc_error_out_of_range("ids", "1..=1000 items");
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();
  const store::StoreContext ctx = pipeline::store_context(app);
  uint32_t deleted = 0;
  uint32_t skipped_active = 0;
  std::optional<store::IpcError> failed;
  state->takes.with([&](store::TakesStore& store) {
    // Edits go into a copy, so when nothing can be deleted the store is left as it is and no save
    // happens.
    std::vector<store::TakeRecord> copy = store.takes;
    std::vector<std::filesystem::path> files;
    for (const std::string& id : ids) {
      auto it = std::find_if(copy.begin(), copy.end(), [&](const store::TakeRecord& t) { return t.id == id; });
      // An unknown id is passed over without being counted. So is the repeat of one just erased:
      // a, a, b with both takes idle gives deleted 2.
      if (it == copy.end()) continue;
      // These takes still have work pending, and its result needs the record. They are reported as
      // skippedActive and do not stop the other deletions.
      if (it->status == store::TakeStatus::Transcribing ||
          (it->polish && it->polish->state == store::PolishState::Pending)) {
        ++skipped_active;
        continue;
      }
      // Only take-<digits>.wav inside the audio folder, whatever takes.json says.
      if (auto path = store::take_audio_path(store.audio_folder, *it)) files.push_back(std::move(*path));
      // Erasing makes it invalid, so the audio path had to be taken before this.
      copy.erase(it);
      ++deleted;
    }
    if (deleted == 0) return;
    // The records go first: a failed save must not leave takes without their audio.
    if (store::IoResult saved = store::save_takes(store, std::move(copy), ctx); !saved.ok()) {
      failed = store::ipc_error_storage(saved.failure());
      return;
    }
    for (const std::filesystem::path& file : files) {
      std::error_code ec;
      // symlink_status does not follow links, so a link under the recording's name is not a
      // regular file and stays.
      const auto status = std::filesystem::symlink_status(file, ec);
      if (ec || !std::filesystem::is_regular_file(status)) continue;  // gone, or not a file of ours
      // remove also returns false without an error when the file has just vanished, so only a real
      // error is logged. The take counts as deleted all the same, as its record is already gone.
      if (!std::filesystem::remove(file, ec) && ec)
        app.log("store", "takeAudioNotRemoved", {{"kind", store::io_failure_from_errno(ec.value()).kind}});
    }
  });
  // Must come before the count is used: after a failed save, deleted is above 0 although no
  // deletion was stored.
  if (failed) return std::move(*failed);
  if (deleted > 0) {
    // Sent after the takes lock is released, since whoever recomputes the statistics through
    // takes_stats needs that lock.
    events.takes_changed(ipc::TakesChangedReason::Deleted);
    events.stats_changed();
  }
  ipc::JsonWriter out;
  out.begin_object();
  out.key("deleted").unsigned_number(deleted);
  out.key("skippedActive").unsigned_number(skipped_active);
  out.end_object();
  return out.take();
}

store::IpcResult<std::string> take_copy_text(app::AppState& state, std::string_view id, ipc::TakeVariant variant) {
  std::optional<std::string> text = state.takes.with([&](const store::TakesStore& store) -> std::optional<std::string> {
    const store::TakeRecord* take = store::find_take(store.takes, id);
    if (!take) return std::nullopt;
    // Asking for the original of a take that has none falls through to its text. No text at all
    // ends in the same NotFound as an unknown id.
    if (variant == ipc::TakeVariant::Original && take->original_text) return take->original_text;
    return take->text;
  });
  if (!text) return store::ipc_error(IpcErrorCode::NotFound, "no text for this take");
  return std::move(*text);
}

ipc::Answer copy_to_clipboard(app::App& app, CopyWorker* worker, std::string text, bool clipboard_history) {
  using ql::engine::EngineErrorCode;
  if (!worker) return store::engine_error_to_ipc(EngineErrorCode::Unsupported);
  // Room for one answer, so the worker can leave it without waiting for this side to read.
  auto [reply_tx, reply_rx] = ql::rt::bounded<CopyAnswer>(1);
  if (!worker->submit_copy(std::move(text), clipboard_history, std::move(reply_tx)))
    return store::engine_error_to_ipc(EngineErrorCode::Internal);
  // The wait is bounded by kCopyAnswerWait on the app's clock. The text is already with the worker
  // by then, so Internal from a timeout does not prove that the clipboard is unchanged.
  auto got = reply_rx.recv_until(app.clock().now() + kCopyAnswerWait, app.clock());
  if (!got.ok()) return store::engine_error_to_ipc(EngineErrorCode::Internal);
  // Two layers: got tells whether an answer came, and the answer itself holds an error code only
  // if the copy failed.
  if (*got.value) return store::engine_error_to_ipc(**got.value);
  return std::string("null");
}

void register_take_commands(ipc::CommandDispatch& dispatch, app::App& app, TakeCommandPorts ports) {
  auto shared = std::make_shared<TakeCommandPorts>(std::move(ports));
  dispatch.set_body("takes_list", [&app](const ipc::CommandContext& c) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return ipc::Answer(store::ipc_error_not_ready());
    return takes_list(*state, c.args.optional_text("query"), c.args.optional_text("cursor"),
                      c.args.optional_u32("limit"));
  });
  dispatch.set_body("takes_delete", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    // events is dereferenced unchecked, so the ports must be registered with it set.
    return takes_delete(app, *shared->events, c.args.text_list("ids"));
  });
  dispatch.set_body("takes_copy", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return ipc::Answer(store::ipc_error_not_ready());
    auto text = take_copy_text(*state, c.args.text("id"), c.args.choice_as<ipc::TakeVariant>("variant"));
    if (!text.ok()) return ipc::Answer(text.error());
    // Read before the blocking part, so a settings change during the wait does not affect this
    // copy. Without settings it is false.
    const bool history = state->settings && state->settings->settings().general.clipboard_history;
    if (!shared->copy) return ipc::Answer(store::engine_error_to_ipc(ql::engine::EngineErrorCode::Unsupported));
    // mutable lets the text be moved on to the worker, so the part is good for one run. The
    // captured shared keeps the worker alive during the wait.
    return ipc::BlockingPart{[&app, shared, text = std::move(text.value()), history]() mutable {
                               return copy_to_clipboard(app, shared->copy.get(), std::move(text), history);
                             },
                             nullptr};
  });
}

}  // namespace quillora::commands
