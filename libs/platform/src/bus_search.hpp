#pragma once
// Questions to the accessibility bus about the elements of other applications, asked over a
// connection of one search and within its deadline. Every read that fails or comes too late reads
// as nothing: an application that stopped answering only shortens what the search finds.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gio_client.hpp"
#include "kovra/platform/geometry.hpp"

namespace kovra::platform::bus {

// An application that does not answer holds one call for at most this long.
inline constexpr int kAnswerTimeoutMs = 500;

using Element = std::pair<std::string, std::string>;  // bus name, object path

class Search {
 public:
  Search(const gio::Functions& f, void* bus, std::chrono::steady_clock::time_point deadline)
      : f_(f), bus_(bus), deadline_(deadline) {}

  bool in_time() const { return std::chrono::steady_clock::now() < deadline_; }

  std::vector<Element> children(const Element& e);
  std::optional<int> pid_of(const std::string& bus);
  std::string text(const Element& e, const char* property);
  // The name the helper records: the accessible name, or the description when the name is blank.
  std::string name(const Element& e);
  // The bus's role number (platform::BusRole).
  std::optional<unsigned> role(const Element& e);
  // The words of the element's state set (AtspiStateType bits).
  std::vector<unsigned> states(const Element& e);
  bool showing(const Element& e);
  std::optional<RectF> extents(const Element& e);
  // The interfaces the element implements ("org.a11y.atspi.Action").
  std::vector<std::string> interfaces(const Element& e);
  // The names of the element's actions ("click", "activate"); ask only an element that has the
  // action interface, since a toolkit complains about any other.
  std::vector<std::string> actions(const Element& e);
  // The element's whole text, when it has the text interface.
  std::optional<std::string> contents(const Element& e);
  // Asks the element to take the keyboard focus; whether the application said it did.
  bool grab_focus(const Element& e);

 private:
  gio::Variant call(const Element& e, const char* interface_name, const char* method, void* parameters,
                    const char* reply_type);

  const gio::Functions& f_;
  void* bus_;
  std::chrono::steady_clock::time_point deadline_;
};

// The state bits the searches read (AtspiStateType).
inline constexpr unsigned kEnabled = 8;
inline constexpr unsigned kFocused = 12;
inline constexpr unsigned kShowing = 25;
inline bool has_state(const std::vector<unsigned>& words, unsigned bit) {
  return words.size() > bit / 32 && (words[bit / 32] >> (bit % 32) & 1U) != 0;
}

// The accessible application of this process; none when it is not on the bus.
std::optional<Element> application(Search& search, int pid);

// The top-level windows of the application whose title is `title`.
std::vector<Element> windows_titled(Search& search, const Element& app, const std::string& title);

}  // namespace kovra::platform::bus
