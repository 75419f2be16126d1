#pragma once
// The shell tool's process records in the state database: the rows of `process_records`, and the
// run's skills materialized beside the database for a sandboxed command to read. Every operation
// is one store job.

#include <memory>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::journal {

class ProcessStore final : public tools_shell::processes::ProcessStore {
 public:
  explicit ProcessStore(std::shared_ptr<store::Jobs> jobs) : jobs_(std::move(jobs)) {}

  async::Task<Result<std::vector<tools_common::process::ReadOnlyResource>>> skill_resources(
      std::string run_id) override;
  async::Task<Result<void>> save(std::string run_id, std::string id, std::string unit, std::string status,
                                 json::Value payload) override;
  async::Task<Result<json::Array>> active_records() override;

 private:
  std::shared_ptr<store::Jobs> jobs_;
};

}  // namespace kovra::runtime::journal
