/*
 * Turns a signed envelope into a checked Manifest for one build. Control runs from openManifest to
 * verifyEnvelope, which decodes the payload and hands it out only once enough distinct pinned keys
 * have signed it, and then to readManifest, which parses those same bytes. readManifest settles
 * program, serial and expiry first, then lets readBuild take the build's entry apart with one
 * helper for each optional member. The helpers report a wrong type as a refusal, not as an absent
 * member, and no call leaves state behind for the next. keepNotesFor is a separate step for a
 * manifest already read: it trims the notes to what one running version needs.
 */
#include "updater/trust/manifest.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "quillmarsh/version.hpp"
#include "updater/trust/base64.hpp"
#include "updater/trust/sha256.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {
namespace {

using Json = nlohmann::json;

// Stands in for an absent list in treeField, whose lookup returns a pointer: absent gives this
// empty list, and null is left to mean present but not a list. It must outlive the call, so it is
// not a local.
const Json kEmptyList = Json::array();

Error refuse(std::string_view what, Mismatch why) { return Error::verification(what, why); }

// Parses without exceptions: a value that is_discarded() when `text` is not
// one JSON document.
Json parseJson(std::string_view text) {
  try {
    // The nullptr is the parser's callback, unused here. With exceptions off, a syntax error comes
    // back as a discarded value, which both callers test for before they look up a member.
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {  // allocation: the caps keep it small
    return {Json::value_t::discarded};
  }
}

// The member `name` of object `o` when it is a string; null otherwise.
const std::string* stringField(const Json& o, const char* name) {
  // The pointer aims into `o` and is good only while `o` lives unchanged, so callers copy the
  // strings they keep. A member of another type looks the same as a missing one.
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The member `name` of object `o` when it is an unsigned integer.
bool unsignedField(const Json& o, const char* name, std::uint64_t* out) {
  auto it = o.find(name);
  // nlohmann holds 5 as unsigned, but -5 as a signed integer and 5.0 as a float, so the last two
  // are refused. *out is then left as it was.
  if (it == o.end() || !it->is_number_unsigned()) return false;
  *out = it->get<std::uint64_t>();
  return true;
}

// The payload's "serial" into *out: an integer from 0 to kMaxSerial. A
// number above that (an integer, or one too large to be held as one) is
// refused naming it; anything else is no serial.
Error serialField(const Json& body, std::uint64_t* out) {
  auto it = body.find("serial");
  // An integer literal past 64 bits is parsed as a double, hence the second test: 9007199254740992
  // (2^53) is caught as unsigned, 18446744073709551616 (2^64) as a float. A small float such as
  // 1.5 passes here and is refused below as no serial.
  const bool too_large =
      it != body.end() && ((it->is_number_unsigned() && it->get<std::uint64_t>() > kMaxSerial) ||
                           (it->is_number_float() && it->get<double>() > static_cast<double>(kMaxSerial)));
  if (too_large) return refuse("manifest: serial " + it->dump() + " is above 2^53-1", Mismatch::kMalformed);
  if (it == body.end() || !it->is_number_unsigned())
    return refuse("manifest: no serial", Mismatch::kMalformed);
  *out = it->get<std::uint64_t>();
  return {};
}

// The member "mirrors" of `o`, when it has one, into *out: false unless it
// is a list of addresses (non-empty strings).
bool mirrorsField(const Json& o, std::vector<std::string>* out) {
  // Cleared even when there is no member: patchesField reuses one vector for a whole list, and a
  // patch without mirrors must not inherit those of the patch before it.
  out->clear();
  auto list = o.find("mirrors");
  if (list == o.end()) return true;
  if (!list->is_array()) return false;
  for (const Json& m : *list) {
    // The type test has to come first, since get_ref throws on a value that is not a string. On
    // false, *out may still hold the addresses read so far.
    if (!m.is_string() || m.get_ref<const std::string&>().empty()) return false;
    out->push_back(m.get<std::string>());
  }
  return true;
}

// The entry's "rollout", when it has one, into *out (otherwise every copy:
// 100): {"percent": N}, or {"start": UTC, "steps": [[hours, percent], ...]},
// at most kMaxRolloutSteps steps within kMaxRolloutHours, their hours and
// percents both rising. False for anything else.
bool rolloutField(const Json& entry, RolloutPlan* out) {
  *out = RolloutPlan::fixed(100);
  auto rollout = entry.find("rollout");
  if (rollout == entry.end()) return true;
  if (!rollout->is_object()) return false;
  // The two forms exclude each other: an object with "percent" and also "start" or "steps" is
  // refused, so neither form silently wins over the other.
  if (rollout->contains("percent")) {
    std::uint64_t percent = 0;
    if (rollout->contains("start") || rollout->contains("steps") ||
        !unsignedField(*rollout, "percent", &percent) || percent > 100)
      return false;
    *out = RolloutPlan::fixed(static_cast<int>(percent));
    return true;
  }
  RolloutPlan plan;
  plan.scheduled = true;
  // Leaves only the steps read below, whatever a new plan starts with; the loop's rising test also
  // relies on the first step finding the list empty.
  plan.steps.clear();
  const std::string* start = stringField(*rollout, "start");
  auto steps = rollout->find("steps");
  if (start == nullptr || !parseUtc(*start, &plan.start) || steps == rollout->end() || !steps->is_array() ||
      steps->empty() || steps->size() > kMaxRolloutSteps)
    return false;
  for (const Json& step : *steps) {
    if (!step.is_array() || step.size() != 2 || !step[0].is_number_unsigned() ||
        !step[1].is_number_unsigned())
      return false;
    const auto hours = step[0].get<std::uint64_t>();
    const auto percent = step[1].get<std::uint64_t>();
    if (hours > kMaxRolloutHours || percent > 100) return false;
    // The cap on hours makes the cast and the product fit: at most 87600 hours, or 315360000
    // seconds.
    const auto after = static_cast<std::int64_t>(hours) * 3600;
    // Both values must rise strictly. [[0, 10], [24, 50]] becomes (0, 10), (86400, 50); a third
    // step [24, 100] is refused for its hour and [48, 50] for its percent.
    if (!plan.steps.empty() &&
        (after <= plan.steps.back().first || static_cast<int>(percent) <= plan.steps.back().second))
      return false;
    plan.steps.emplace_back(after, static_cast<int>(percent));
  }
  *out = std::move(plan);
  return true;
}

// The entry's "notes", when it has one, into *notes: a list of {"version":
// SemVer, "date": "YYYY-MM-DD", "text": at most kMaxNoteText bytes}, the
// versions falling; and its "notes_before", the newest release the list
// leaves out, into *before (empty: none). False for anything else.
bool notesField(const Json& entry, std::vector<ReleaseNote>* notes, std::string* before) {
  notes->clear();
  before->clear();
  // Read on its own, before the list: an entry may carry "notes_before" without "notes", and then
  // it is still handed back.
  if (auto b = entry.find("notes_before"); b != entry.end()) {
    if (!b->is_string() || !isSemVer(b->get_ref<const std::string&>())) return false;
    *before = b->get<std::string>();
  }
  auto list = entry.find("notes");
  if (list == entry.end()) return true;
  if (!list->is_array()) return false;
  for (const Json& n : *list) {
    const std::string* version = n.is_object() ? stringField(n, "version") : nullptr;
    const std::string* date = n.is_object() ? stringField(n, "date") : nullptr;
    const std::string* text = n.is_object() ? stringField(n, "text") : nullptr;
    std::int64_t day = 0;
    // Adding midnight lets parseUtc judge the date. "2024-5-1" comes to 18 characters where 20 are
    // needed, and is refused. Only the verdict matters: `day` is not kept, and the note stores the
    // date as written.
    if (version == nullptr || !isSemVer(*version) || date == nullptr ||
        !parseUtc(*date + "T00:00:00Z", &day) || text == nullptr || text->size() > kMaxNoteText)
      return false;
    // Strictly falling, so a version listed twice is refused too. keepNotesFor relies on this
    // order to give its notes newest first.
    if (!notes->empty() && compareSemVer(*version, notes->back().version) >= 0) return false;
    notes->push_back(ReleaseNote{*version, *date, *text});
  }
  // The release left out must be older than the oldest one listed: after 1.3.0 and 1.2.0, a
  // "notes_before" of 1.1.0 passes and 1.2.0 does not. When either is missing there is nothing to
  // compare.
  return before->empty() || notes->empty() || compareSemVer(*before, notes->back().version) < 0;
}

// The member "patches" of `owner` (a build's entry, or a file of a
// folder's), when it has one, into *patches; `what` names the owner in a
// refusal.
Error patchesField(const Json& owner, std::string_view what, std::vector<Patch>* patches) {
  std::vector<std::string> mirrors;
  // Patches are appended to *patches, which callers pass in empty. An absent list is no error, but
  // one invalid patch refuses the owner as a whole.
  if (auto list = owner.find("patches"); list != owner.end()) {
    if (!list->is_array())
      return refuse("manifest: the patches of " + std::string(what) + " are not a list", Mismatch::kNoBuild);
    for (const Json& p : *list) {
      const std::string* from = p.is_object() ? stringField(p, "from") : nullptr;
      const std::string* patch_url = p.is_object() ? stringField(p, "url") : nullptr;
      const std::string* patch_sha256 = p.is_object() ? stringField(p, "sha256") : nullptr;
      std::uint64_t patch_size = 0;
      if (from == nullptr || !isSha256Hex(*from) || patch_url == nullptr || patch_url->empty() ||
          patch_sha256 == nullptr || !isSha256Hex(*patch_sha256) || !unsignedField(p, "size", &patch_size) ||
          patch_size == 0 || patch_size > kMaxBuildSize || !mirrorsField(p, &mirrors))
        return refuse("manifest: a patch of " + std::string(what) + " is not valid", Mismatch::kNoBuild);
      // zstd unless it says otherwise; a format of a later publisher's that
      // this build does not know is left out, as if it were not listed.
      PatchFormat format = PatchFormat::kZstd;
      if (auto f = p.find("format"); f != p.end()) {
        if (!f->is_string())
          return refuse("manifest: a patch of " + std::string(what) + " has a format that is not a name",
                        Mismatch::kNoBuild);
        const auto& name = f->get_ref<const std::string&>();
        if (name == "bsdiff") {
          format = PatchFormat::kBsdiff;
        } else if (name != "zstd") {
          // The other fields were checked above, so even a patch of an unknown format must be well
          // formed to be passed over. The list may end up empty without any error.
          continue;
        }
      }
      patches->push_back(Patch{*from, *patch_url, *patch_sha256, patch_size, mirrors, format});
    }
  }
  return {};
}

// The folder build's listing `tree` of the entry for `build_name` into
// *out, checked (checkTree).
Error treeField(const Json& tree, std::string_view build_name, ReleaseTree* out) {
  const std::string what = "the folder of " + std::string(build_name);
  const auto bad = [&](const std::string& part) {
    return refuse("manifest: " + what + " has " + part, Mismatch::kNoBuild);
  };
  if (!tree.is_object()) return bad("no listing");
  const std::string* exe = stringField(tree, "exe");
  const std::string* blobs = stringField(tree, "blobs");
  if (exe == nullptr || blobs == nullptr || blobs->empty()) return bad("no exe or blobs");
  ReleaseTree t;
  t.exe = *exe;
  t.blobs = *blobs;
  if (!mirrorsField(tree, &t.mirrors)) return bad("mirrors that are not a list of addresses");
  const auto list = [&](const char* name) -> const Json* {
    auto it = tree.find(name);
    if (it == tree.end()) return &kEmptyList;
    return it->is_array() ? &*it : nullptr;
  };
  const Json* files = list("files");
  const Json* links = list("links");
  const Json* dirs = list("dirs");
  if (files == nullptr || links == nullptr || dirs == nullptr)
    return bad("files, links or dirs that are not lists");
  // Counted across the three lists together and before an entry is read, which bounds the loops
  // below and the work of checkTree.
  if (files->size() + links->size() + dirs->size() > kMaxTreeEntries)
    return bad("more than " + std::to_string(kMaxTreeEntries) + " entries");
  for (const Json& f : *files) {
    TreeFile file;
    const std::string* path = f.is_object() ? stringField(f, "path") : nullptr;
    const std::string* sha256 = f.is_object() ? stringField(f, "sha256") : nullptr;
    auto exec = f.is_object() ? f.find("exec") : f.end();
    // For an entry that is not an object, `path` is null and the test stops there, before
    // unsignedField and `exec` are used. A size of 0 is accepted, unlike for a one-file build: a
    // folder may hold empty files.
    if (path == nullptr || sha256 == nullptr || !isSha256Hex(*sha256) ||
        !unsignedField(f, "size", &file.size) || file.size > kMaxBuildSize || exec == f.end() ||
        !exec->is_boolean())
      return bad("a file that is not valid");
    file.path = *path;
    // Stored in lower case so that the digest kept does not depend on the case the listing used.
    file.sha256 = lowerAscii(*sha256);
    file.exec = exec->get<bool>();
    if (Error e = patchesField(f, what + "'s " + file.path, &file.patches); !e.ok()) return e;
    // Compared by subtraction because the sum could wrap. With a cap of 100 and a total of 90, a
    // file of 20 is refused, as 20 is above the 10 left. The total never passes the cap, so the
    // subtraction cannot wrap either.
    if (file.size > kMaxBuildSize - t.total_size) return bad("files larger than a build may be");
    t.total_size += file.size;
    t.files.push_back(std::move(file));
  }
  for (const Json& l : *links) {
    const std::string* path = l.is_object() ? stringField(l, "path") : nullptr;
    const std::string* target = l.is_object() ? stringField(l, "target") : nullptr;
    if (path == nullptr || target == nullptr) return bad("a link that is not valid");
    t.links.push_back(TreeLink{*path, *target});
  }
  for (const Json& d : *dirs) {
    if (!d.is_string()) return bad("a folder that is not a path");
    t.dirs.push_back(d.get<std::string>());
  }
  // Runs last because it judges the listing as a whole; until here paths and link targets have
  // only been checked to be strings. *out is set only after it passes.
  if (Error e = checkTree(t); !e.ok()) return e;
  *out = std::move(t);
  return {};
}

// Fills *out, *rollout and *notes_before from the entry for `build_name`. Refusals made here are
// kNoBuild, except that a missing "builds" object is kMalformed. On failure the outputs may be
// partly filled, which is why readManifest passes in members of a local Manifest.
Error readBuild(const Json& payload, std::string_view build_name, BuildForm form, Release* out,
                RolloutPlan* rollout, std::string* notes_before) {
  auto builds = payload.find("builds");
  if (builds == payload.end() || !builds->is_object())
    return refuse("manifest: no builds", Mismatch::kMalformed);
  auto entry = builds->find(std::string(build_name));
  if (entry == builds->end() || !entry->is_object())
    return refuse("manifest: no entry for " + std::string(build_name), Mismatch::kNoBuild);
  const std::string* version = stringField(*entry, "version");
  const std::string* url = stringField(*entry, "url");
  const std::string* sha256 = stringField(*entry, "sha256");
  std::uint64_t size = 0;
  // A folder copy takes only a folder build, a one-file copy only a file.
  auto listing = entry->find("tree");
  // The member's presence alone decides, whatever its type: "tree": null counts as a folder build,
  // and treeField then refuses it as having no listing.
  const bool folder = listing != entry->end();
  if (folder != (form == BuildForm::kTree))
    return refuse("manifest: the entry for " + std::string(build_name) +
                      (folder ? " is a folder build, and this copy is one file"
                              : " is a one-file build, and this copy is a folder"),
                  Mismatch::kNoBuild);
  auto tree = std::make_shared<ReleaseTree>();
  if (folder) {
    if (version == nullptr || !isSemVer(*version))
      return refuse("manifest: the entry for " + std::string(build_name) + " is not valid",
                    Mismatch::kNoBuild);
    if (Error e = treeField(*listing, build_name, tree.get()); !e.ok()) return e;
    // A folder's size is the sum of its files' sizes. A "size", "url" or "sha256" in the entry
    // itself is not used, and the last two are left empty in the Release.
    size = tree->total_size;
  } else if (version == nullptr || !isSemVer(*version) || url == nullptr || url->empty() ||
             sha256 == nullptr || !isSha256Hex(*sha256) || !unsignedField(*entry, "size", &size) ||
             size == 0 || size > kMaxBuildSize) {
    return refuse("manifest: the entry for " + std::string(build_name) + " is not valid", Mismatch::kNoBuild);
  }
  if (!rolloutField(*entry, rollout))
    return refuse("manifest: the rollout of " + std::string(build_name) +
                      " is neither a percent from 0 to 100 nor a schedule of rising steps",
                  Mismatch::kNoBuild);
  std::vector<std::string> mirrors;
  if (!mirrorsField(*entry, &mirrors))
    return refuse("manifest: the mirrors of " + std::string(build_name) + " are not a list of addresses",
                  Mismatch::kNoBuild);
  const std::vector<std::string> build_mirrors = mirrors;
  std::vector<Patch> patches;
  if (Error e = patchesField(*entry, build_name, &patches); !e.ok()) return e;
  std::vector<std::string> downgrade_from;
  if (auto way_back = entry->find("downgrade"); way_back != entry->end()) {
    // Anything but an object yields end(), so the one test below covers both a wrong type and a
    // missing "from". An empty list is accepted.
    auto from = way_back->is_object() ? way_back->find("from") : way_back->end();
    if (from == way_back->end() || !from->is_array())
      return refuse("manifest: the downgrade of " + std::string(build_name) + " has no list \"from\"",
                    Mismatch::kNoBuild);
    for (const Json& v : *from) {
      if (!v.is_string() || !isSemVer(v.get_ref<const std::string&>()))
        return refuse(
            "manifest: the downgrade of " + std::string(build_name) + " lists a version that is not SemVer",
            Mismatch::kNoBuild);
      downgrade_from.push_back(v.get<std::string>());
    }
  }
  *out = Release{*version,
                 folder ? std::string() : *url,
                 folder ? std::string() : *sha256,
                 size,
                 std::move(patches),
                 std::move(downgrade_from),
                 build_mirrors};
  // This and the members set below go straight into *out, so they must follow the assignment
  // above, which replaces *out whole. The listing is held as const, so copies of the Release that
  // share it cannot change it.
  if (folder) out->tree = std::shared_ptr<const ReleaseTree>(std::move(tree));
  if (auto critical = entry->find("critical"); critical != entry->end()) {
    if (!critical->is_boolean())
      return refuse(
          "manifest: the critical mark of " + std::string(build_name) + " is neither true nor false",
          Mismatch::kNoBuild);
    out->critical = critical->get<bool>();
  }
  if (!notesField(*entry, &out->notes, notes_before))
    return refuse("manifest: the notes of " + std::string(build_name) +
                      " are not a list of {version, date, text}, newest first",
                  Mismatch::kNoBuild);
  return {};
}

}  // namespace

// The lengths fix where each part ends, so two different pairs of type and payload cannot give the
// same bytes: type "ab" with payload "xyz" gives "DSSEv1 2 ab 3 xyz".
std::string preAuthEncoding(std::string_view payload_type, std::string_view payload) {
  const std::string type_len = std::to_string(payload_type.size());
  const std::string payload_len = std::to_string(payload.size());
  std::string pae;
  // The 10 is the 7 bytes of "DSSEv1 " and the three single spaces.
  pae.reserve(10 + type_len.size() + payload_type.size() + payload_len.size() + payload.size());
  pae.append("DSSEv1 ").append(type_len).append(" ").append(payload_type);
  pae.append(" ").append(payload_len).append(" ").append(payload);
  return pae;
}

size_t distinctKeys(const std::vector<PublicKey>& keys) {
  size_t n = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto same = [&](const PublicKey& k) { return k.spki == keys[i].spki; };
    // A key counts only when no earlier one has the same spki: for A, B, A the count is 2.
    // verifyEnvelope compares keys by the same field, so the threshold and the tally agree on what
    // one key is.
    if (std::none_of(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), same)) ++n;
  }
  return n;
}

bool parseUtc(std::string_view t, std::int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  // Everything below depends on the exact length: the loop indexes both strings together, and the
  // substr calls stay in range.
  if (t.size() != kForm.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Checks the separators only; a position marked d accepts any character here.
    if (kForm[i] != 'd' && t[i] != kForm[i]) return false;
  }
  // Each field's digits, refused by parseDecimal where one is not.
  std::int64_t field[6] = {};
  // Where each field starts in kForm: "2024-05-01T12:30:00Z" gives 2024, 5, 1, 12, 30 and 0.
  static constexpr size_t kAt[6] = {0, 5, 8, 11, 14, 17};
  for (size_t i = 0; i < 6; ++i) {
    if (!parseDecimal(t.substr(kAt[i], i == 0 ? 4 : 2), &field[i])) return false;
  }
  const auto u = [&](size_t i) { return static_cast<unsigned>(field[i]); };
  // Up to here only the form is checked, so month 13 or 30 February gets this far;
  // secondsSinceEpoch has the last word.
  return secondsSinceEpoch({field[0], u(1), u(2), u(3), u(4), u(5)}, seconds);
}

Error verifyEnvelope(std::string_view envelope, const std::vector<PublicKey>& keys, size_t threshold,
                     std::string* payload) {
  payload->clear();
  const Json env = parseJson(envelope);
  if (env.is_discarded() || !env.is_object())
    return refuse("envelope: not a JSON object", Mismatch::kMalformed);
  const std::string* type = stringField(env, "payloadType");
  const std::string* payload_b64 = stringField(env, "payload");
  auto sigs = env.find("signatures");
  if (type == nullptr || payload_b64 == nullptr || sigs == env.end() || !sigs->is_array())
    return refuse("envelope: not a DSSE envelope", Mismatch::kMalformed);
  // The type is also part of the signed bytes, so it cannot be changed without the signatures
  // failing.
  if (*type != kManifestPayloadType) return refuse("envelope: payload type " + *type, Mismatch::kPayloadType);
  // Each (signature, key) pair costs a verification: their number is
  // bounded before any is tried.
  if (sigs->size() > kMaxSignatures)
    return refuse("envelope: " + std::to_string(sigs->size()) + " signatures, more than " +
                      std::to_string(kMaxSignatures),
                  Mismatch::kMalformed);
  std::string decoded;
  if (!decodeBase64(*payload_b64, &decoded))
    return refuse("envelope: payload is not base64", Mismatch::kMalformed);

  // Only bytes that enough pinned keys signed are read any further. A key
  // counts once, whichever signatures it made and however often it is
  // pinned: a key already counted is not tried again.
  if (threshold == 0 || threshold > distinctKeys(keys))
    return Error::refused("a threshold of " + std::to_string(threshold) + " for " +
                          std::to_string(distinctKeys(keys)) + " distinct pinned keys");
  // The signatures cover the decoded bytes, not their base64 text, and the same `decoded` is
  // handed out on success, so what gets parsed is exactly what was verified.
  const std::string pae = preAuthEncoding(*type, decoded);
  // Points into `keys`, which must not change during the call.
  std::vector<const std::string*> counted;  // the SPKIs of the keys that signed
  const auto signed_already = [&counted](const PublicKey& key) {
    return std::any_of(counted.begin(), counted.end(),
                       [&key](const std::string* s) { return *s == key.spki; });
  };
  size_t signers = 0;
  for (const Json& s : *sigs) {
    const std::string* sig_b64 = s.is_object() ? stringField(s, "sig") : nullptr;
    std::string sig;
    // A signature that cannot be read is skipped, not refused, as the others may still reach the
    // threshold.
    if (sig_b64 == nullptr || !decodeBase64(*sig_b64, &sig)) continue;
    for (const PublicKey& key : keys) {
      // With A, A, B pinned, a threshold of 2 and two signatures by A, the first signature counts
      // A; the second skips both copies of A, fails under B, and the call ends at 1 of 2 with
      // kThreshold.
      if (signed_already(key)) continue;
      Error err = verifySignature(key, pae, sig);
      if (err.ok()) {
        counted.push_back(&key.spki);
        ++signers;
        // One signature counts for one key at most.
        break;
      }
      // Only a signature that does not match moves on to the next key. Another error, such as a
      // library fault, ends the call, so that it is not reported as too few signers.
      if (!err.is(Mismatch::kSignature)) return err;
    }
    // Tested after each signature, so those past the threshold are never tried. The threshold is
    // at least 1 by now, so no signers can never pass.
    if (signers == threshold) {
      *payload = std::move(decoded);
      return {};
    }
  }
  if (signers == 0) return refuse("envelope: no signature verifies under a pinned key", Mismatch::kSignature);
  return refuse("envelope: signed by " + std::to_string(signers) + " of the " + std::to_string(threshold) +
                    " distinct pinned keys it needs",
                Mismatch::kThreshold);
}

// The checks run from the whole manifest down to the entry, so one for another program is refused
// as kProgram even when its entry is bad too. Results gather in a local Manifest, and *out is
// written only at the end.
Error readManifest(std::string_view payload, std::string_view program, std::string_view build_name,
                   std::int64_t now, Manifest* out, BuildForm form) {
  const Json body = parseJson(payload);
  if (body.is_discarded() || !body.is_object())
    return refuse("manifest: not a JSON object", Mismatch::kMalformed);
  const std::string* name = stringField(body, "program");
  if (name == nullptr) return refuse("manifest: no program", Mismatch::kMalformed);
  if (*name != program) return refuse("manifest: for program " + *name, Mismatch::kProgram);
  Manifest m;
  if (Error e = serialField(body, &m.serial); !e.ok()) return e;
  const std::string* expires = stringField(body, "expires");
  if (expires == nullptr || !parseUtc(*expires, &m.expires))
    return refuse("manifest: no expiry", Mismatch::kMalformed);
  // The moment of expiry itself is already too late: with `now` at 1000, an expiry of 1000 is
  // refused and 1001 passes.
  if (m.expires <= now) return refuse("manifest: expired " + *expires, Mismatch::kExpired);
  if (Error e = readBuild(body, build_name, form, &m.build, &m.rollout, &m.notes_before); !e.ok()) return e;
  // Without the member, log_index keeps its default kNoLogIndex. The bound keeps a signed index
  // from ever equalling that marker, which is 2^64-1.
  if (auto it = body.find("log_index"); it != body.end()) {
    // Below 2^63-1, the largest log a checkpoint may state.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= (std::uint64_t{1} << 63) - 1)
      return refuse("manifest: a log_index that is not an entry's index", Mismatch::kMalformed);
    m.log_index = it->get<std::uint64_t>();
  }
  *out = std::move(m);
  return {};
}

void keepNotesFor(Release* build, const std::string& notes_before, std::string_view running) {
  std::vector<ReleaseNote> kept;
  for (ReleaseNote& n : build->notes) {
    // Running 1.1.0 and moving to 1.3.0 keeps the notes of 1.3.0 and 1.2.0 and drops that of
    // 1.1.0. When the build is not newer than `running`, no note meets both tests and the list
    // ends up empty.
    if (compareSemVer(n.version, running) > 0 && compareSemVer(n.version, build->version) <= 0)
      kept.push_back(std::move(n));
  }
  // Notes dropped here are gone from `build`: a later call with an older `running` cannot bring
  // them back.
  build->notes = std::move(kept);
  // From 1.1.0 to 1.3.0, a `notes_before` of 1.2.0 means a release on the way has no note, so the
  // list is partial; 1.1.0 does not, as the copy already runs it. A move to an older version is
  // never marked partial.
  build->notes_partial = !notes_before.empty() && compareSemVer(notes_before, running) > 0 &&
                         compareSemVer(build->version, running) > 0;
}

// The first refusal is the answer, and *out is then untouched. `now` is in seconds since the
// epoch, as parseUtc gives them, and `threshold` must lie between 1 and the number of distinct
// keys.
Error openManifest(std::string_view envelope, const std::vector<PublicKey>& keys, size_t threshold,
                   std::string_view program, std::string_view build_name, std::int64_t now, Manifest* out,
                   BuildForm form) {
  std::string payload;
  if (Error e = verifyEnvelope(envelope, keys, threshold, &payload); !e.ok()) return e;
  return readManifest(payload, program, build_name, now, out, form);
}

}  // namespace quillmarsh
