#pragma once
// The local drive service's stand-in for the update service: the answers of the web bundle
// check and of the release check, and the files they point to. It never signs anything: tests
// sign bundles and releases with keys of their own and hand the service what to offer.
//
//   GET /v1/{app}/web?...                     the web bundle check: the offered answer, else 204
//   GET /v1/{app}/app/{target}/{arch}/{version}?...
//                                             the release check: the offered answer, else 204
//   GET /updates/{name}                       an offered file (archives, packages), else 404
//   POST /dev/updates  {"web": {"status", "body"} or null, "app": ... or null,
//                       "files": {name: base64 bytes}}   (test switch) sets what is offered;
//                                             members left out stay as they were
//
// Not thread-safe: it lives in the server's State, under the state lock.
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace noreth::devserver {

class Gate;

struct UpdateAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct UpdateOffers {
  std::optional<UpdateAnswer> web;
  std::optional<UpdateAnswer> app;
  std::map<std::string, std::string, std::less<>> files;
  // When set, the web bundle check waits at this gate before it answers.
  std::shared_ptr<Gate> web_gate;
};

class Server;
void add_update_routes(Server& server);

}  // namespace noreth::devserver
