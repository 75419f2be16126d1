// Sending chat requests and reading their streamed answers.

#include "kovra/agent_model/provider_client.hpp"

#include "kovra/agent_model/failure.hpp"

namespace kovra::agent_model {

// Turns a chat request into one HTTP POST and hands back the streamed answer event by event.
// build_request encodes body and headers, stream_chat opens the request, checks the status and
// sets up the shared State, and next takes one event from pending, reading more body only when
// that queue is empty. Bytes go from the response through the SSE reader to the codec, which turns
// them into chat events. State is held by shared_ptr, so a running next task keeps it alive even
// when the ChatStream is gone.
struct ChatStream::State {
  explicit State(http::Response r) : response(std::move(r)) {}
  http::Response response;
  std::unique_ptr<codec::Codec> codec;
  chat::FrameHook hook;
  sse::Reader reader;
  std::vector<sse::Event> events;
  std::deque<chat::StreamEvent> pending;
  bool body_done = false;
};

namespace {

// The joined prefix and key are written straight into a SecretBuffer of their exact total size, so
// this function makes no plain string of the key.
void add_credentials(const ClientTarget& target, http::Request& out) {
  auto secret = [&](std::string name, std::string_view prefix) {
    crypto::SecretBuffer value(prefix.size() + target.api_key.size());
    std::copy(prefix.begin(), prefix.end(), value.data());
    std::copy(target.api_key.data(), target.api_key.data() + target.api_key.size(), value.data() + prefix.size());
    out.secret_headers.push_back(http::SecretHeader{std::move(name), std::move(value)});
  };
  switch (target.model.adapter) {
    case AdapterKind::anthropic:
      secret("x-api-key", "");
      out.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case AdapterKind::gemini: secret("x-goog-api-key", ""); break;
    // Adapters without a case of their own send the key as a bearer token.
    default: secret("Authorization", "Bearer "); break;
  }
}

// Reads body chunks until events are pending or the answer is over.
async::Task<Result<void>> fill(std::shared_ptr<ChatStream::State> s, async::CancellationToken token) {
  // A chunk may yield no event, for example when it holds half a line, so reading goes on until
  // something is pending or the answer is over.
  while (s->pending.empty() && !s->body_done && !s->codec->ended()) {
    KOVRA_CO_TRY(std::optional<std::string> chunk, co_await s->response.next(token));
    if (!chunk) {
      s->body_done = true;
      std::vector<chat::StreamEvent> tail;
      // The codec may still hold closing events when the body ends; they are queued like any
      // others.
      s->codec->finish(tail);
      for (auto& e : tail) s->pending.push_back(std::move(e));
      break;
    }
    s->events.clear();
    KOVRA_CO_TRY_VOID(s->reader.feed(*chunk, s->events));
    std::vector<chat::StreamEvent> out;
    for (const auto& event : s->events) {
      auto parsed = json::parse(event.data);
      // Data that is not JSON does not fail here. The hook and the codec get a null value and
      // decide for themselves.
      const json::Value* value = parsed ? &parsed.value() : nullptr;
      // The hook runs before the codec reads the same event, so what it records is in place even
      // if that read fails.
      if (s->hook) s->hook(chat::Frame{event.data, value});
      KOVRA_CO_TRY_VOID(s->codec->read(event, value, out));
      if (s->codec->ended()) break;  // nothing after the end record is read
    }
    // Events are queued only after the whole chunk was read. An error from read returns earlier
    // and drops what out had collected.
    for (auto& e : out) s->pending.push_back(std::move(e));
  }
  co_return ok();
}

async::Task<Result<std::optional<chat::StreamEvent>>> next_of(std::shared_ptr<ChatStream::State> s,
                                                              async::CancellationToken token) {
  if (s->pending.empty()) KOVRA_CO_TRY_VOID(co_await fill(s, token));
  // Still nothing after fill means the answer is over, and the empty optional tells the caller so.
  if (s->pending.empty()) {
    s->response.release();
    co_return std::optional<chat::StreamEvent>{};
  }
  chat::StreamEvent e = std::move(s->pending.front());
  s->pending.pop_front();
  co_return std::optional<chat::StreamEvent>(std::move(e));
}

}  // namespace

ChatStream::ChatStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

async::Task<Result<std::optional<chat::StreamEvent>>> ChatStream::next(async::CancellationToken token) {
  return next_of(state_, std::move(token));
}

void ChatStream::release() { state_->response.release(); }

Result<http::Request> build_request(const ClientTarget& target, const chat::Request& request,
                                    const chat::Options& options) {
  // The wire path is appended as it is, so the endpoint has to bring the slash: "/v1/" and "chat"
  // give "/v1/chat".
  if (target.endpoint.empty() || target.endpoint.back() != '/') {
    return Error::coded("invalid_endpoint", "The provider endpoint must end with \"/\".");
  }
  const auto codec = codec::make(target.model.adapter, target.provider);
  KOVRA_TRY(codec::WireRequest wire, codec->encode(target.model, request, options));
  http::Request out;
  out.method = "POST";
  out.url = target.endpoint + wire.path;
  KOVRA_TRY_VOID(http::check_url(out.url));
  out.body = std::move(wire.body);
  out.headers.push_back({"Content-Type", "application/json"});
  out.headers.push_back({"Accept", "text/event-stream"});
  // Caller headers are appended and replace nothing, so a name that is already set ends up in the
  // list twice.
  for (const auto& [name, value] : options.headers) out.headers.push_back({name, value});
  add_credentials(target, out);
  out.header_timeout = options.header_timeout;
  out.idle_timeout = options.read_timeout;
  return out;
}

async::Task<Result<ChatStream>> stream_chat(ClientTarget target, chat::Request request, chat::Options options,
                                            async::CancellationToken token) {
  KOVRA_CO_TRY(http::Request http_request, build_request(target, request, options));
  KOVRA_CO_TRY(http::Response response, co_await http::open(std::move(http_request), token));
  const int status = response.status();
  if (status < 200 || status > 299) {
    // If the error body cannot be read, the status is still reported, with empty text.
    auto body = co_await response.read_rest(kErrorBodyLimit, token);
    std::string text = body ? std::move(body).value() : std::string();
    co_return failure::provider_status(static_cast<std::uint16_t>(status), std::move(text));
  }
  auto state = std::make_shared<ChatStream::State>(std::move(response));
  // The codec in build_request only encoded and is gone by now; this one keeps the decoding state
  // for the whole stream.
  state->codec = codec::make(target.model.adapter, target.provider);
  state->hook = std::move(options.frame_hook);
  co_return ChatStream(std::move(state));
}

}  // namespace kovra::agent_model
