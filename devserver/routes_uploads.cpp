// Uploads and the node changes of the agent's queued operations, over the in-memory drive.
#include "devserver/routes_uploads.hpp"

#include <httplib.h>

#include <charconv>
#include <functional>
#include <vector>

#include "base/hash.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

namespace {

using nlohmann::json;

// None stands alike for a body that is not an object (malformed JSON included), a missing member,
// a null and a value of another type, so callers need no checks of their own before asking.
std::optional<std::string> text(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A parent member: its text, "root" for null.
std::string parent_of(const json& object) {
  // A missing member or one of another type gives "root" as well. A string is taken as it stands,
  // even when empty.
  return text(object, "parent").value_or("root");
}

Result<json> node_answer(const Result<DriveNode>& node) {
  if (!node) return fail(node.error());
  return json{{"node", node->to_json()}};
}

// A combined request a test switched off.
Result<void> offered(int off_status) {
  // Zero means the request is offered; another value is the status to refuse with. 405 goes out as
  // "method_not_allowed", and any other, such as 404, as "not_found" with that status.
  if (off_status == 0) return {};
  return fail(Error::api(off_status == 405 ? "method_not_allowed" : "not_found",
                         static_cast<std::uint16_t>(off_status)));
}

// The origin and base path of the transfer host's addresses.
std::string transfer_base(const Server& server, const State& s) {
  // Reads the settings, so handlers call it while they hold the state lock and keep the string it
  // returns.
  return server.origin() + s.upload_settings.transfer_base;
}

// The item of one file of a batch open, from the ticket of the session it opened.
json open_item(const json& file, const Result<TicketFacts>& opened, std::string_view base) {
  json item = json::object();
  // The key is echoed as sent, whatever its type, so that the client can match the item to its
  // file. It is left out when the file had none.
  if (file.is_object() && file.contains("key")) item["key"] = file["key"];
  // Both branches are spelled as Result<json> because the conditional operator needs one type. A
  // failed open thus becomes an item of its own and the batch goes on.
  Result<json> ticket = opened ? Result<json>(json{{"ticket", Uploads::ticket(*opened, base)}})
                               : Result<json>(fail(opened.error()));
  return answer_item(std::move(item), ticket);
}

// An answer written once the state lock is let go, from what a handler copied out of the state
// under it: the state lock is held only while the state is read or changed.
using Later = std::function<Result<json>()>;

// The overloads let drive_route take handlers of three return types: JSON that is ready, a node
// still to be written as JSON, and a Later still to be run.
Result<json> answer_of(Result<json> answer) {
  return answer;
}
Result<json> answer_of(const Result<DriveNode>& node) {
  return node_answer(node);
}
Result<json> answer_of(const Result<Later>& later) {
  // A handler that failed made no function to run, so its error is passed on instead.
  if (!later) return fail(later.error());
  return (*later)();
}

// "name (conflict copy).ext", numbered when that name is taken too.
std::string copy_name(const Drive& drive, const std::string& parent, const std::string& name) {
  // The last dot splits the name: "a.tar.gz" becomes "a.tar (conflict copy).gz". A dot in first
  // place starts no extension, so ".env" becomes ".env (conflict copy)".
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  // The number shows from the second try on: "a (conflict copy).txt", then "a (conflict copy
  // 2).txt". The name found is free only while the state lock is held, so the file must be created
  // under the same lock.
  for (int n = 1;; ++n) {
    std::string candidate =
        stem + " (conflict copy" + (n > 1 ? " " + std::to_string(n) : std::string()) + ")" + ext;
    if (!drive.find(parent, candidate)) return candidate;
  }
}

Drive::Create made_by(std::optional<std::string> op_id) {
  Drive::Create create;
  create.op_id = std::move(op_id);
  return create;
}

// Commits the bytes of an upload session: a new file, a new revision of the session's node
// (refused for a stale base revision or a role without write access), or, as a copy, a new
// file beside it; answers the node. A committed session answers its node again.
Result<DriveNode> commit(State& s, std::string_view upload_id, const json& request, bool as_copy) {
  // The countdown is spent only on a session that exists and is not yet committed. With a value of
  // 1, repeating a finished commit leaves it at 1, and the next commit of an open session expires
  // that session first.
  if (s.upload_settings.expire_at_commit > 0) {
    if (const UploadSession* live = s.uploads.find(upload_id); live && live->state != "committed") {
      --s.upload_settings.expire_at_commit;
      s.uploads.expire(upload_id);
    }
  }
  // The pointer leads into the upload state and is used to the end of the function, which
  // therefore has to run wholly under the state lock.
  UploadSession* session = NORETH_TRY(s.uploads.committable(upload_id, request));
  // A repeated commit answers the node as it is now and creates nothing, whichever kind of commit
  // is asked for. If the drive no longer returns that node, the commit goes on as a first one
  // would.
  if (session->committed_node) {
    if (auto node = s.drive.node(*session->committed_node)) return *std::move(node);
  }
  // An operation id sent with the commit wins over the one given when the session was opened.
  const std::optional<std::string> op_id =
      text(request, "op_id") ? text(request, "op_id") : session->op_id;
  std::optional<DriveNode> target;
  // A session opened for an existing node needs that node still there, even for a copy, which
  // takes its folder and name from it.
  if (session->node_id) {
    target = s.drive.node(*session->node_id);
    if (!target) return fail(Error::api("not_found", 404));
  }
  // A result must start with a value or an error. This error is only a placeholder: each branch
  // below either replaces it or returns.
  Result<DriveNode> made = fail(Error::api("invalid_request", 400));
  Drive::Create create = made_by(op_id);
  create.sha256 = session->sha256;  // of the content the session holds
  if (as_copy) {
    // The copy follows the node as it is now, not as it was when the upload opened: if "a.txt" has
    // since been renamed "b.txt", the copy is "b (conflict copy).txt". A session without a node
    // uses its own folder and name.
    const std::string parent = target ? target->parent : session->parent;
    const std::string name = copy_name(s.drive, parent, target ? target->name : session->name);
    made = s.drive.create_file(parent, name, session->content, create);
  } else if (!target) {
    made = s.drive.create_file(session->parent, session->name, session->content, create);
  } else {
    // A node that carries no role passes; of the roles, only manager and editor do.
    if (target->role && *target->role != "manager" && *target->role != "editor")
      return fail(Error::api("role", 403));
    // The request's base revision comes first, then the session's. When neither names one, the
    // drive is given none.
    std::optional<std::string> base = text(request, "base_revision_id");
    if (!base) base = session->base_revision_id;
    made = s.drive.commit_revision(target->id, session->content, base, op_id, session->sha256);
  }
  if (!made) return fail(std::move(made).error());
  // Marked only once the drive has made the node, so a failed commit records nothing. Both fields
  // matter: the node id answers repeats, and the state keeps the expiry countdown above off this
  // session.
  session->state = "committed";
  session->committed_node = made->id;
  return made;
}

// Creates every folder of each path below `parent` that is missing; paths that cannot be
// made are left out of the answer.
Result<json> folder_tree(Drive& drive, const std::string& parent, const json& paths) {
  // "root" is accepted without a lookup; any other parent has to be a node of the drive.
  if (parent != "root" && !drive.node(parent)) return fail(Error::api("not_found", 404));
  json folders = json::array();
  for (const json& path : paths) {
    // Skipped entries shift the positions in the answer, which is why each folder is reported with
    // its path.
    if (!path.is_string()) continue;
    const std::string whole = path.get<std::string>();
    std::string at = parent;
    std::optional<DriveNode> node;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = whole.find('/', start);
      // For "a/b" the first turn takes "a" and the second "b". On the last segment slash is npos,
      // and substr cuts the huge length down to what is left.
      const std::string name = whole.substr(start, slash - start);
      auto existing = drive.find(at, name);
      // Only a folder can be walked into. When something else holds the name, create_folder is
      // tried and its result decides.
      if (existing && existing->kind == "folder") {
        node = std::move(existing);
      } else {
        auto made = drive.create_folder(at, name);
        node = made ? std::optional(std::move(*made)) : std::nullopt;
      }
      // Stops at a segment that could not be made or after the last one. Folders made earlier on
      // the path stay, though the path itself is then left out.
      if (!node || slash == std::string::npos) break;
      at = node->id;
      start = slash + 1;
    }
    // Only the last folder of a path is reported. For "a" and "a/b", the second path finds "a"
    // already made, adds "b" and reports "b".
    if (node) folders.push_back({{"path", whole}, {"node", node->to_json()}});
  }
  return json{{"folders", std::move(folders)}};
}

Result<json> patch_node(Drive& drive, const std::string& id, const json& body) {
  if (!body.is_object()) return fail(Error::api("invalid_request", 400));
  Drive::Patch patch;
  patch.name = text(body, "name");
  // An absent parent leaves the node where it is, whereas a null one means "root", so presence is
  // checked before the value is read.
  if (body.contains("parent")) patch.parent = parent_of(body);
  // Only a non-negative whole number counts. A version such as -1, 1.5 or "3" is treated as if
  // none had been sent.
  if (auto v = body.find("version"); v != body.end() && v->is_number_unsigned())
    patch.version = v->get<std::uint64_t>();
  patch.op_id = text(body, "op_id");
  return node_answer(drive.patch(id, patch));
}

Result<json> trash_node(Drive& drive, const std::string& id, const json& body) {
  std::optional<std::uint64_t> version;
  // A body is optional here, unlike in patch_node: without an object, the node is trashed with
  // neither version nor operation id.
  if (body.is_object()) {
    if (auto v = body.find("version"); v != body.end() && v->is_number_unsigned())
      version = v->get<std::uint64_t>();
  }
  return node_answer(drive.trash(id, version, text(body, "op_id")));
}

}  // namespace

void add_upload_routes(Server& server) {
  // Handlers outlive this function, so they copy this pointer rather than refer to the local
  // helpers; the server itself must outlive its routes.
  Server* self = &server;
  // A route whose handler runs f(State&, call, body) under the state lock; what it gives back
  // is made into the answer after the lock is let go (answer_of).
  auto drive_route = [self](std::string method, std::string pattern, auto f) {
    self->route(
        std::move(method), std::move(pattern), [self, f](const Call& call, httplib::Response& res) {
          // Parsed before the lock is taken, and kept until answer_of has returned: a Later may
          // still refer to parts of it.
          json body = body_of(call);
          auto outcome = self->with_state([&](State& s) { return f(s, call, body); });
          Server::answer_result(res, answer_of(std::move(outcome)));
        });
  };

  // ---- tickets ----
  drive_route("POST", "/v1/drive/uploads/batch",
              [self](State& s, const Call&, const json& body) -> Result<Later> {
                NORETH_TRY(offered(s.upload_settings.batch_open_off));
                if (!body.is_object() || !body.contains("files") || !body["files"].is_array())
                  return fail(Error::api("invalid_request", 400));
                const json& files = body["files"];
                std::vector<Result<TicketFacts>> opened;
                opened.reserve(files.size());
                for (const json& file : files) {
                  auto session = s.uploads.open(file, s.upload_settings);
                  if (session) {
                    // Copies the facts out of the session, because the session may change or go
                    // once the lock is released.
                    opened.emplace_back(**session);
                  } else {
                    opened.emplace_back(fail(std::move(session).error()));
                  }
                }
                // The files are captured by reference because they belong to the request's body,
                // which drive_route keeps alive. What came from the state is moved or copied in.
                return Later([&files, opened = std::move(opened), base = transfer_base(*self, s)] {
                  json items = json::array();
                  for (std::size_t i = 0; i < opened.size(); ++i)
                    items.push_back(open_item(files[i], opened[i], base));
                  return Result<json>(json{{"items", std::move(items)}});
                });
              });
  drive_route("POST", "/v1/drive/uploads",
              [self](State& s, const Call&, const json& body) -> Result<json> {
                UploadSession* session = NORETH_TRY(s.uploads.open(body, s.upload_settings));
                // The session pointer is good only under the lock, so this ticket is written here
                // and not in a Later.
                return Uploads::ticket(*session, transfer_base(*self, s));
              });
  drive_route("GET", "/v1/drive/uploads/([^/]+)",
              [self](State& s, const Call& call, const json&) -> Result<json> {
                UploadSession* session = NORETH_TRY(s.uploads.live(call.params.at(0)));
                return Uploads::ticket(*session, transfer_base(*self, s));
              });

  // ---- commits ----
  drive_route(
      "POST", "/v1/drive/uploads/commit",
      [](State& s, const Call&, const json& body) -> Result<Later> {
        NORETH_TRY(offered(s.upload_settings.batch_commit_off));
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
          return fail(Error::api("invalid_request", 400));
        const json& listed = body["items"];
        std::vector<Result<DriveNode>> committed;
        committed.reserve(listed.size());
        // All items are committed under one hold of the lock, in the order sent. One that fails
        // does not undo those before it or stop those after it.
        for (const json& item : listed) {
          auto id = text(item, "id");
          committed.push_back(id ? commit(s, *id, item, false)
                                 : Result<DriveNode>(fail(Error::api("not_found", 404))));
        }
        return Later([&listed, committed = std::move(committed)] {
          json items = json::array();
          for (std::size_t i = 0; i < committed.size(); ++i) {
            const json& item = listed[i];
            // Echoes the id as sent, even when it is not a string and so failed with 404; an item
            // without one answers null.
            json answer = {{"id", item.is_object() && item.contains("id") ? item["id"] : json()}};
            items.push_back(answer_item(std::move(answer), node_answer(committed[i])));
          }
          return Result<json>(json{{"items", std::move(items)}});
        });
      });
  drive_route("POST", "/v1/drive/uploads/([^/]+)/complete",
              [](State& s, const Call& call, const json& body) {
                // Returns the node itself, so that answer_of writes its JSON after the lock is let
                // go.
                return commit(s, call.params.at(0), body, false);
              });
  drive_route("POST", "/v1/drive/uploads/([^/]+)/commit_as_copy",
              [](State& s, const Call& call, const json& body) {
                return commit(s, call.params.at(0), body, true);
              });

  // ---- folders and nodes ----
  drive_route("POST", "/v1/drive/folders/tree",
              [](State& s, const Call&, const json& body) -> Result<json> {
                NORETH_TRY(offered(s.upload_settings.folder_tree_off));
                if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
                  return fail(Error::api("invalid_request", 400));
                return folder_tree(s.drive, parent_of(body), body["paths"]);
              });
  drive_route("POST", "/v1/drive/folders",
              [](State& s, const Call&, const json& body) -> Result<json> {
                auto name = text(body, "name");
                if (!name) return fail(Error::api("invalid_request", 400));
                return node_answer(
                    s.drive.create_folder(parent_of(body), *name, made_by(text(body, "op_id"))));
              });
  drive_route("POST", "/v1/drive/nodes/([^/]+)/trash",
              [](State& s, const Call& call, const json& body) {
                return trash_node(s.drive, call.params.at(0), body);
              });
  drive_route("PATCH", "/v1/drive/nodes/([^/]+)", [](State& s, const Call& call, const json& body) {
    return patch_node(s.drive, call.params.at(0), body);
  });

  // ---- transfer host: each request names its session by the ticket's token ----
  auto transfer_route = [self](std::string method, std::string pattern, auto f) {
    self->route(
        std::move(method), std::move(pattern),
        [self, f](const Call& call, httplib::Response& res) {
          // f gets only the uploads, and its result is already the answer, so unlike in
          // drive_route it is built under the lock. The body is not parsed here: handlers take it
          // raw.
          Server::answer_result(res,
                                self->with_state([&](State& s) { return f(s.uploads, call); }));
        },
        Server::Access::Public);
  };
  // The bytes are hashed as the body arrives, before the state lock is taken; read again only
  // when what was hashed is not the body.
  struct WholeHashing : BodyWatch {
    hash::Sha256 sha;
    std::uint64_t fed = 0;
    void feed(std::string_view bytes) override {
      sha.update(bytes);
      fed += bytes.size();
    }
  };
  self->route(
      "PUT", "/transfer(?:/.*)?/u/([^/]+)",
      [self](const Call& call, httplib::Response& res) {
        auto* hashing = dynamic_cast<WholeHashing*>(call.watched);
        // The running digest counts only if as many bytes were fed as the body holds. With 600 of
        // 1,000 bytes fed, or no watcher of this type, the whole body is hashed here.
        std::string sha256 = hashing && hashing->fed == call.body.size()
                                 ? hashing->sha.finish_hex()
                                 : hash::sha256_hex(call.body);
        Server::answer_result(res, self->with_state([&](State& s) {
          return s.uploads.put(call.params.at(0), bearer(call), call.body,
                               std::move(sha256));
        }));
      },
      Server::Access::Public, [] { return std::make_unique<WholeHashing>(); });
  transfer_route("PUT", "/transfer(?:/.*)?/u/([^/]+)/([0-9]{1,9})",
                 [](Uploads& u, const Call& call) {
                   std::uint32_t n = 0;
                   const std::string& digits = call.params.at(1);
                   // The pattern allows one to nine digits, so the number is at most 999,999,999
                   // and fits 32 bits; that is why the outcome of from_chars is not checked.
                   std::from_chars(digits.data(), digits.data() + digits.size(), n);
                   return u.put_part(call.params.at(0), bearer(call), n, call.body.str());
                 });
  transfer_route("POST", "/transfer(?:/.*)?/u/([^/]+)/complete", [](Uploads& u, const Call& call) {
    return u.join(call.params.at(0), bearer(call), call.body.view());
  });
  // A bundle is read, split and hashed before the state lock is taken; its files are hashed
  // as the body arrives.
  struct Hashing : BodyWatch {
    BundleHasher hasher;
    void feed(std::string_view bytes) override { hasher.feed(bytes); }
  };
  self->route(
      "POST", "/transfer(?:/.*)?/b",
      [self](const Call& call, httplib::Response& res) {
        // The cast gives null when no watcher of this type came with the request, and read_bundle
        // is then given no digests.
        const auto* hashing = dynamic_cast<const Hashing*>(call.watched);
        auto files = Uploads::read_bundle(call.body, hashing ? hashing->hasher.digests() : nullptr);
        if (!files) {
          Server::answer_result(res, fail(std::move(files).error()));
          return;
        }
        // The files are moved into the uploads and must not be used afterwards. The result is held
        // by value, so the answer can be written without the lock.
        const auto taken =
            self->with_state([&](State& s) { return s.uploads.take_bundle(std::move(*files)); });
        Server::answer_json(res, 200, Uploads::bundle_answer(taken));
      },
      Server::Access::Public, [] { return std::make_unique<Hashing>(); });
}

}  // namespace noreth::devserver
