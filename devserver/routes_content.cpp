// Content links, content downloads by link, nodes with their thumbnails and share links of the
// in-memory drive.
#include <httplib.h>

#include "devserver/drive_routes.hpp"
#include "devserver/server.hpp"

namespace noreth::devserver {

void add_content_routes(Server& server) {
  server.route(
      "POST", "/v1/drive/content/links", [&server](const Call& call, httplib::Response& res) {
        // With exceptions off, malformed JSON becomes a discarded value instead of a throw, and
        // content_links receives that value as it is.
        auto body = nlohmann::json::parse(call.body.view(), nullptr, /*allow_exceptions=*/false);
        // The links begin with the path that the download route below answers, so the two must be
        // changed together.
        const std::string base = server.origin() + "/transfer/content";
        Server::answer_result(
            res, server.with_drive([&](Drive& d) { return d.content_links(body, base); }));
      });

  server.route(
      "GET", "/transfer/content/([^/]+)",
      [&server](const Call& call, httplib::Response& res) {
        // The link's id from the path is all that picks the content; the handler reads no session
        // token.
        auto content =
            server.with_drive([&](Drive& d) { return d.link_content(call.params.at(0)); });
        if (!content) {
          // The failed lookup holds no JSON, so only its error is carried over into a result that
          // answer_result can write.
          Server::answer_result(res, fail(std::move(content).error()));
          return;
        }
        Server::answer_content(call.request, res, *content);
      },
      Server::Access::Public);

  server.route("GET", "/v1/drive/nodes/([^/]+)", [&server](const Call& call, httplib::Response& res) {
    // As with the content links, this prefix has to match the thumbnail route below, which expects
    // two more path segments after it.
    const std::string base = server.origin() + "/transfer/thumbs";
    Server::answer_result(
        res, server.with_drive([&](Drive& d) { return d.node_answer(call.params.at(0), base); }));
  });

  server.route(
      "GET", "/transfer/thumbs/([^/]+)/([^/]+)",
      [&server](const Call& call, httplib::Response& res) {
        // The parameters follow the groups of the pattern: for "/transfer/thumbs/a/b" they are "a"
        // and "b".
        auto bytes = server.with_drive(
            [&](Drive& d) { return d.thumbnail(call.params.at(0), call.params.at(1)); });
        if (!bytes) return Server::answer_result(res, fail(std::move(bytes).error()));
        res.status = 200;
        res.set_content(*bytes, "image/webp");
      },
      Server::Access::Public);

  server.route("POST", "/v1/drive/nodes/([^/]+)/shares",
               [&server](const Call& call, httplib::Response& res) {
                 auto body = nlohmann::json::parse(call.body.view(), nullptr,
                                                   /*allow_exceptions=*/false);
                 // Handed to the drive as the start of the share's address; no route for "/s" is
                 // registered in this function.
                 const std::string base = server.origin() + "/s";
                 Server::answer_result(res, server.with_drive([&](Drive& d) {
                   return d.share(call.params.at(0), body, base);
                 }));
               });
}

}  // namespace noreth::devserver
