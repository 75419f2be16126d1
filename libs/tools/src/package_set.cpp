// The package set: construction, configuration before sharing, closing and the surface owner.

#include "kovra/tools/package_set.hpp"

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/package_tool.hpp"

namespace kovra::tools {

using agent_core::ports::Task;

namespace {


}  // namespace

// Builds the package set, lets it be configured while it has a single holder, hands out its tools
// and passes the shared surface from one owner to the next. Configuration has to come before tools
// are handed out, since that ends it for good. A claim waits for surface_lock_, releases the
// former owner's surfaces and returns a hold on the lock. Ending a run takes the same lock to
// clear the ownership, then stops the run's processes. Closing marks the set first and then goes
// the same way without a run id.
Task<Result<json::Value>> NoMcpCredentials::resolve(std::string) {
  co_return Error::coded("mcp_credentials", text::kMcpCredentialsRequired);
}

// Members are initialised in declaration order, so computer_ has to be declared before
// own_computer_, which is worked out from it. A missing credentials source is replaced by
// NoMcpCredentials, which keeps mcp_credentials_ from being null.
PackageSet::PackageSet(Parts parts)
    : permissions_(std::move(parts.permissions)),
      specs_(std::move(parts.specs)),
      computer_(std::move(parts.computer)),
      mcp_credentials_(parts.mcp_credentials ? std::move(parts.mcp_credentials)
                                             : std::make_shared<NoMcpCredentials>()),
      mcp_calls_(std::move(parts.mcp_calls)),
      browser_calls_(std::move(parts.browser_calls)),
      after_command_(std::move(parts.after_command)),
      processes_(std::move(parts.processes)),
      shell_(parts.shell),
      own_computer_(computer_ != nullptr) {
  auto files = std::make_shared<FilesPackage>();
  files->workspace = std::move(parts.workspace);
  // Read from permissions_, because parts.permissions has already been moved from.
  files->attachments = permissions_.attachments;
  files->full_access = permissions_.mode == registry::Mode::full_access;
  files->blocking = std::move(parts.blocking);
  files_ = std::move(files);
}

std::shared_ptr<PackageSet> PackageSet::make(Parts parts) {
  return std::shared_ptr<PackageSet>(new PackageSet(std::move(parts)));
}

// std::shared_ptr has no weak count to ask, so the set remembers itself whether it handed out
// references (its tools, which the engine may keep anywhere).
bool PackageSet::configurable(const std::shared_ptr<PackageSet>& reference) const {
  return reference.use_count() == 1 && !handed_out_;
}

Result<std::shared_ptr<PackageSet>> PackageSet::with_computer(std::shared_ptr<PackageSet> set,
                                                              std::shared_ptr<ComputerSession> computer) {
  // The by-value parameter is itself one reference, so the caller must move its pointer in.
  // Passing a copy makes the count 2 and gives package_shared.
  if (!set || !set->configurable(set)) return Error::coded("package_shared", text::kConfigureDriver);
  set->computer_ = std::move(computer);
  // A computer given here is not the set's own: close leaves it connected, and release_surfaces
  // names the previous run instead of passing nullopt.
  set->own_computer_ = false;
  return set;
}

Result<std::shared_ptr<PackageSet>> PackageSet::with_step_journal(
    std::shared_ptr<PackageSet> set, std::shared_ptr<agent_core::ports::StepJournal> journal) {
  if (!set || !set->configurable(set)) return Error::coded("package_shared", text::kConfigureJournal);
  set->step_journal_ = std::move(journal);
  return set;
}

std::vector<std::shared_ptr<agent_core::ports::Tool>> PackageSet::tools() {
  handed_out_ = true;
  std::vector<std::shared_ptr<agent_core::ports::Tool>> out;
  out.reserve(specs_.size());
  for (const auto& spec : specs_) out.push_back(std::make_shared<PackageTool>(spec, shared_from_this()));
  return out;
}

std::shared_ptr<agent_core::ports::Tool> PackageSet::tool(std::string_view name) {
  for (const auto& spec : specs_) {
    if (spec.name != name) continue;
    // Set on a match, so asking for an unknown name returns null and leaves the set configurable.
    handed_out_ = true;
    return std::make_shared<PackageTool>(spec, shared_from_this());
  }
  return nullptr;
}

std::optional<SurfaceOwner> PackageSet::surface_owner() const {
  std::lock_guard<std::mutex> guard(owner_mutex_);
  return owner_;
}

Task<void> PackageSet::release_surfaces(std::optional<std::string> previous_run) {
  // Without a browser connection there is no remembered page to forget.
  if (!computer_) co_return;
  auto computer = computer_;
  std::optional<std::string> which = own_computer_ ? std::nullopt : std::move(previous_run);
  co_await computer->clear_observation(std::move(which));
}

Task<PackageSet::SurfaceHold> PackageSet::claim_surface(SurfaceOwner claimant) {
  auto self = shared_from_this();
  co_await surface_lock_.lock();
  SurfaceHold hold(&surface_lock_);
  std::optional<SurfaceOwner> previous = surface_owner();
  // A repeated claim by the same owner skips the release, so what it has observed is kept between
  // its calls.
  if (previous == claimant) co_return hold;
  if (previous) {
    std::optional<std::string> run = previous->run_id;
    co_await release_surfaces(std::move(run));
  }
  {
    std::lock_guard<std::mutex> guard(owner_mutex_);
    owner_ = std::move(claimant);
  }
  co_return hold;
}

Task<Result<void>> PackageSet::end_run_body(std::optional<std::string> run_id) {
  auto self = shared_from_this();
  co_await surface_lock_.lock();
  SurfaceHold hold(&surface_lock_);
  std::optional<SurfaceOwner> owner = surface_owner();
  // Without a run id any owner matches. With one, a surface held by a different run is left alone.
  if (owner && (!run_id || owner->run_id == *run_id)) {
    std::optional<std::string> run = owner->run_id;
    co_await release_surfaces(std::move(run));
    std::lock_guard<std::mutex> guard(owner_mutex_);
    owner_.reset();
  }
  // The surface lock is given back before the wait on processes, so a slow stop does not hold up
  // surface calls. Clearing the pointer marks the hold as having nothing left to unlock.
  hold.lock->unlock();
  hold.lock = nullptr;
  if (!processes_) co_return Result<void>();
  auto table = processes_;
  co_return co_await table->stop_run(std::move(run_id), false);
}

Task<Result<void>> PackageSet::close() {
  auto self = shared_from_this();
  // The exchange returns the earlier value, so one caller does the work. Later callers get success
  // at once, possibly while the first is still closing.
  if (closed_.exchange(true)) co_return Result<void>();
  std::optional<std::string> every_run;
  auto released = co_await end_run_body(every_run);
  if (own_computer_ && computer_) {
    auto computer = computer_;
    // Disconnecting comes after the release, which still needs the computer. It happens even if
    // the release failed, and that error is returned at the end.
    co_await computer->disconnect();
  }
  co_return released;
}

}  // namespace kovra::tools
