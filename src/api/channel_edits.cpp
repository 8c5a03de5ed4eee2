// The editor's writes: one channel's overlay, partial patches with undo,
// bulk actions and visibility over a selection or a filter, and clearing
// hand-set numbers.
#include <array>
#include <limits>
#include <variant>

#include "core/json.h"
#include "core/memory.h"
#include "core/quote.h"
#include "api/channels.h"
#include "lineup/edit_limits.h"
#include "lineup/edits.h"

namespace veltrano::server {

using lineup::channelFilter;
using store::DeltaPatch;
using store::DeltaValue;

namespace {

struct fieldName {
  std::string_view json;
  std::string_view column;
};

// The editor's patchable fields; logo and guide id are written only whole,
// through the single-channel route.
constexpr std::array<fieldName, 5> kFields{{
    {"displayName", store::kDeltaFieldDisplayName},
    {"groupTitle", store::kDeltaFieldGroupTitle},
    {"channelNumber", store::kDeltaFieldChannelNumber},
    {"hidden", store::kDeltaFieldHidden},
    {"favorite", store::kDeltaFieldFavorite},
}};

// Returns null for a name outside kFields, which toStore turns into an "unknown field" error.
const fieldName* fieldByJson(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.json == key) return &f;
  }
  return nullptr;
}

// The reverse of fieldByJson. Undo documents therefore use the names the patch route accepts; a
// column without an entry in kFields keeps its store name.
std::string_view jsonKeyOf(std::string_view column) {
  for (const auto& f : kFields) {
    if (f.column == column) return f.json;
  }
  return column;
}

core::Error cannotRead(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return core::errorf("{}: cannot read {} into {}", key, jsonTypeName(v), want);
}

// The six filter members of a request object; a member of the wrong kind is
// an error.
core::Result<channelFilter> readFilter(const nlohmann::json& object) {
  // VEL_TRY leaves the function at the first member of the wrong kind. A missing member becomes an
  // empty string or list, so callers cannot tell it from one sent empty.
  channelFilter f;
  f.Query = VEL_TRY(readString(object, "query")).value_or("");
  f.Tags = VEL_TRY(readStrings(object, "tags")).value_or(std::vector<std::string>{});
  f.Category = VEL_TRY(readString(object, "category")).value_or("");
  f.Group = VEL_TRY(readString(object, "group")).value_or("");
  f.Type = VEL_TRY(readString(object, "type")).value_or("");
  f.Visibility = VEL_TRY(readString(object, "visibility")).value_or("");
  return f;
}

// A type alone does not choose which "other" channels to change.
bool choosesNothing(const channelFilter& f) {
  // With only a type set this is still true, and both bulk handlers then answer 400 to an "others"
  // request. They do not apply the check when the selection is not inverted.
  return f.Query.empty() && f.Tags.empty() && f.Category.empty() && f.Group.empty() && f.Visibility.empty();
}

// Refuses a request naming more unknown channels than the line-up holds,
// before any patch is built from it. Without an installed line-up every id
// is unknown.
core::Result<void> checkUnknownIDs(const lineup::playlistState& state, const std::vector<std::string_view>& ids) {
  // The local snapshot keeps the playlist alive while the ids are checked against it. The ids are
  // views, so the caller's strings must outlive the call.
  auto snap = state.snapshot();
  static const playlist::Playlist kNoLineup;
  return lineup::checkUnknownChannelIDs(snap.playlist ? *snap.playlist : kNoLineup, ids);
}

// Decoding a large body leaves its freed pages with the allocator; hand them
// back once the handler is done, whatever way it returns.
struct releaseAfterLargeBody {
  // 1 MiB (1,048,576 bytes); a body of exactly that size does not count as large.
  static constexpr std::size_t kLarge = std::size_t{1} << 20;
  bool large;
  explicit releaseAfterLargeBody(const Request& req) : large(req.body().size() > kLarge) {}
  releaseAfterLargeBody(const releaseAfterLargeBody&) = delete;
  releaseAfterLargeBody& operator=(const releaseAfterLargeBody&) = delete;
  ~releaseAfterLargeBody() {
    if (large) core::releaseFreeMemory();
  }
};

// True while the first load is running or after it failed. The filter-based writes answer 409
// then, because a filter can only pick channels from a line-up that is there.
bool notReady(lineup::playlistState& state) {
  auto load = state.initialLoadState();
  return load.loading || load.loadFailed;
}

// An action is one column and the value written to it, so a bulk request becomes the same
// one-field patch for each target.
struct bulkAction {
  std::string_view name;
  std::string_view column;
  DeltaValue value;
};

// "reset" differs from "show": it carries monostate, which clears the stored flag, while "show"
// stores an explicit false.
const bulkAction* actionByName(std::string_view name) {
  static const std::array<bulkAction, 5> actions{{
      {"hide", store::kDeltaFieldHidden, true},
      {"show", store::kDeltaFieldHidden, false},
      {"reset", store::kDeltaFieldHidden, std::monostate{}},
      {"favorite", store::kDeltaFieldFavorite, true},
      {"unfavorite", store::kDeltaFieldFavorite, false},
  }};
  for (const auto& a : actions) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

// Converts one channel's JSON members into store columns and stops at the first bad one, so the
// caller gets either a complete patch or an error. An empty patch converts to an empty result.
core::Result<DeltaPatch> toStore(const editorPatch& patch) {
  DeltaPatch out;
  for (const auto& [key, value] : patch) {
    const fieldName* field = fieldByJson(key);
    if (field == nullptr) return core::fail(core::errorf("unknown field {}", core::quote(key)));
    std::string column(field->column);
    if (value.is_null()) {
      // Null is tested before the kind checks, so it clears any of the five fields whatever type
      // the field takes.
      out.emplace(std::move(column), std::monostate{});
    } else if (field->column == store::kDeltaFieldHidden || field->column == store::kDeltaFieldFavorite) {
      if (!value.is_boolean()) return core::fail(cannotRead(key, value, "a boolean"));
      out.emplace(std::move(column), value.get<bool>());
    } else if (field->column == store::kDeltaFieldChannelNumber) {
      std::int64_t n = 0;
      if (value.is_number_unsigned()) {
        // Non-negative JSON integers arrive as unsigned, so the range is checked before the cast:
        // 9223372036854775807 passes, while 9223372036854775808 would wrap to a negative number
        // and is refused here by name.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return core::fail(core::errorf("{}: number {} is out of range", key, value.dump()));
        }
        n = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
      } else {
        // A fraction or a float such as 5.0 is neither integer kind and ends here, as do strings
        // and booleans.
        return core::fail(cannotRead(key, value, "an integer"));
      }
      // Zero is refused along with negatives because the channel list treats 0 as "no number". To
      // remove a number the request sends null.
      if (n <= 0) return core::fail(core::Error("channelNumber must be positive"));
      out.emplace(std::move(column), n);
    } else {
      if (!value.is_string()) return core::fail(cannotRead(key, value, "a string"));
      out.emplace(std::move(column), value.get<std::string>());
    }
  }
  return out;
}

// Builds {"updated":1,"undo":{"<id>":{"hidden":null}}}. The undo member has the same shape as the
// "changes" object of the patch route, so a client can post it back to restore the earlier values.
std::string undoDocument(std::size_t updated, const std::unordered_map<std::string, DeltaPatch>& previous) {
  std::string out;
  // Only a size estimate: 1,000 channels reserve 64,064 bytes, and the string grows if the values
  // need more.
  out.reserve(64 + previous.size() * 64);
  core::JsonWriter w(out);
  w.beginObject().field("updated", static_cast<std::int64_t>(updated)).key("undo").beginObject();
  for (const auto& [id, patch] : previous) {
    w.key(id).beginObject();
    for (const auto& [column, value] : patch) {
      w.key(jsonKeyOf(column));
      std::visit(
          [&w](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Monostate means the column was unset before. It is written as null, which toStore
            // reads back as "clear this field".
            if constexpr (std::is_same_v<V, std::monostate>) {
              w.null();
            } else {
              w.value(v);
            }
          },
          value);
    }
    w.endObject();
  }
  w.endObject().endObject();
  return out;
}

// Last step of the patch and bulk action routes. The count in the answer is the number of patches
// sent; the undo part comes from the earlier values that patchChannels returns.
void channelsAPI::applyPatches(Response& res, const std::unordered_map<std::string, DeltaPatch>& patches) const {
  auto previous = lineup::patchChannels(state_, patches);
  if (!previous) return writeInternalError(res, previous.error());
  writeJsonText(res, undoDocument(patches.size(), *previous));
}

// PUT and PATCH take the same path here and both replace the row; changing single fields is the
// job of handlePatchChannels.
void channelsAPI::handleChannelDelta(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"PUT", "PATCH", "DELETE"})) return;
  std::string contentID(req.pathValue("contentId"));
  if (contentID.empty()) return writeError(res, 400, "missing content id");

  // Handled before the body is decoded, so a DELETE needs no body.
  if (req.method() == "DELETE") {
    if (auto r = lineup::removeChannelDelta(state_, contentID); !r) return writeInternalError(res, r.error());
    return writeNoContent(res);
  }

  auto body = decodeJsonObject(req.body());
  if (!body) return writeBadBody(res, body.error());
  // The whole row is replaced: a member that is missing or null clears it.
  playlist::Delta d;
  // VEL_TRY returns from the function around it, which must return a Result. The handler returns
  // void, hence the lambda; when it fails, the half-filled d is dropped without being saved.
  auto readAll = [&]() -> core::Result<void> {
    d.DisplayName = VEL_TRY(readString(*body, "displayName"));
    d.GroupTitle = VEL_TRY(readString(*body, "groupTitle"));
    d.ChannelNumber = VEL_TRY(readInt(*body, "channelNumber"));
    d.Hidden = VEL_TRY(readBool(*body, "hidden"));
    d.Favorite = VEL_TRY(readBool(*body, "favorite"));
    d.LogoURL = VEL_TRY(readString(*body, "logoUrl"));
    d.EpgID = VEL_TRY(readString(*body, "epgId"));
    return {};
  };
  if (auto r = readAll(); !r) return writeBadBody(res, r.error());
  if (auto r = lineup::saveChannelDelta(state_, contentID, d); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

void channelsAPI::handlePatchChannels(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  // Declared before the decoded body and the patches. Locals are destroyed in reverse order, so
  // its destructor runs after theirs, when their memory is already free to be handed back.
  releaseAfterLargeBody release(req);
  auto required = [&res] { writeError(res, 400, "changes are required"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return required();
  const nlohmann::json* changes = findMember(*body, "changes");
  if (changes == nullptr || !changes->is_object() || changes->empty()) return required();
  {
    // The views point at the keys inside body, so nothing is copied for the check, and the list
    // itself is gone before the patches are built.
    std::vector<std::string_view> ids;
    ids.reserve(changes->size());
    for (const auto& [id, members] : changes->get_ref<const nlohmann::json::object_t&>()) ids.push_back(id);
    if (auto r = checkUnknownIDs(state_, ids); !r) return writeError(res, 400, r.error().message());
  }

  // Every patch is converted before anything is written: one bad member
  // refuses the whole batch.
  std::unordered_map<std::string, DeltaPatch> patches;
  patches.reserve(changes->size());
  for (const auto& [id, members] : changes->items()) {
    // A null in place of the members leaves this patch empty: {"changes":{"a":null}} passes on one
    // channel with no fields to change and counts it as updated. Any other non-object refuses the
    // request.
    editorPatch patch;
    if (members.is_object()) {
      for (const auto& [key, value] : members.items()) patch.emplace(key, value);
    } else if (!members.is_null()) {
      return required();
    }
    auto converted = toStore(patch);
    if (!converted) return writeError(res, 400, converted.error().message());
    patches.emplace(id, std::move(*converted));
  }
  applyPatches(res, patches);
}

// Targets come from the filter when there is one, otherwise from contentIds. If both are sent, the
// ids are not used, though they must still be of the right kind.
void channelsAPI::handleBulkChannels(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  releaseAfterLargeBody release(req);
  auto invalid = [&res] { writeError(res, 400, "invalid request body"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return invalid();
  auto ids = readStrings(*body, "contentIds");
  auto others = readBool(*body, "others");
  auto actionName = readString(*body, "action");
  if (!ids || !others || !actionName) return invalid();
  std::optional<channelFilter> filter;
  if (const nlohmann::json* f = findMember(*body, "filter"); f != nullptr) {
    if (!f->is_object()) return invalid();
    auto read = readFilter(*f);
    if (!read) return invalid();
    filter = std::move(*read);
  }

  // A missing action reads as the empty string, which matches no name and gets the same 400 as an
  // unknown one.
  const bulkAction* action = actionByName(actionName->value_or(""));
  if (action == nullptr) return writeError(res, 400, "action must be hide, show, reset, favorite or unfavorite");

  std::vector<std::string> targets;
  if (filter) {
    const bool invert = others->value_or(false);
    if (invert && choosesNothing(*filter)) {
      return writeError(res, 400, "choose a filter before changing other channels");
    }
    if (notReady(state_)) return writeError(res, 409, "playlist is not ready");
    auto snap = state_.snapshot();  // held while the index is used
    auto index = indexOf(snap);
    // An inverted selection holds whatever the filter does not match, entries of other types
    // included, so the loop has to narrow it when the filter names a type. Ids taken from the
    // index need no unknown-id check.
    for (std::uint32_t i : index->select(*filter, invert)) {
      const auto& e = index->entry(i);
      // "Others" never reach across content types.
      if (invert && !filter->Type.empty() && filter->Type != playlist::contentTypeName(e.ContentType)) continue;
      targets.push_back(e.ContentID);
    }
  } else {
    // Without contentIds the list is empty, and the request ends below with an answer of 0 updated
    // channels.
    targets = ids->value_or(std::vector<std::string>{});
    std::vector<std::string_view> named(targets.begin(), targets.end());
    if (auto r = checkUnknownIDs(state_, named); !r) return writeError(res, 400, r.error().message());
  }

  std::unordered_map<std::string, DeltaPatch> patches;
  patches.reserve(targets.size());
  // Repeated ids collapse into one patch, so ["a","a","b"] is reported as 2 updated. The strings
  // are moved out of targets here, which is why the views used for the id check must be finished
  // with first.
  for (auto& id : targets) {
    patches.try_emplace(std::move(id), DeltaPatch{{std::string(action->column), action->value}});
  }
  // With no targets the store is not touched, and the answer still has the usual shape with an
  // empty undo object.
  if (patches.empty()) return writeJsonText(res, undoDocument(0, {}));
  applyPatches(res, patches);
}

// Takes the filter members from the top level of the body rather than from a "filter" object, and
// answers with a count only, without an undo document.
void channelsAPI::handleBulkVisibility(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  auto required = [&res] { writeError(res, 400, "filter and hidden are required"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return required();
  auto filter = readFilter(*body);
  auto hidden = readBool(*body, "hidden");
  auto others = readBool(*body, "others");
  // The first three tests catch members of the wrong kind; has_value catches a missing "hidden",
  // which has no default, whereas a missing "others" means false.
  if (!filter || !hidden || !others || !hidden->has_value()) return required();
  const bool invert = others->value_or(false);
  if (invert && choosesNothing(*filter)) return writeError(res, 400, "choose a filter before hiding other channels");
  if (notReady(state_)) return writeError(res, 409, "playlist is not ready");

  // Unlike the bulk action, "others" here includes every other content type.
  auto snap = state_.snapshot();  // held while the index is used
  auto index = indexOf(snap);
  std::vector<std::string> targets;
  for (std::uint32_t i : index->select(*filter, invert)) targets.push_back(index->entry(i).ContentID);
  if (auto r = lineup::setChannelsHidden(state_, targets, **hidden); !r) return writeInternalError(res, r.error());
  std::string out;
  // Counts the selected channels, including those that already had the requested visibility.
  core::JsonWriter(out).beginObject().field("updated", static_cast<std::int64_t>(targets.size())).endObject();
  writeJsonText(res, std::move(out));
}

void channelsAPI::handleResetNumbers(const Request& req, Response& res) const {
  if (!allowMethods(req, res, {"POST"})) return;
  auto required = [&res] { writeError(res, 400, "contentIds are required"); };
  auto body = decodeJsonObject(req.body());
  if (!body) return required();
  auto ids = readStrings(*body, "contentIds");
  // A member of the wrong kind, a missing one and an empty list all get the same 400, so
  // clearChannelNumbers is called with at least one id.
  if (!ids || !ids->has_value() || (*ids)->empty()) return required();
  if (auto r = lineup::clearChannelNumbers(state_, **ids); !r) return writeInternalError(res, r.error());
  writeNoContent(res);
}

}  // namespace veltrano::server
