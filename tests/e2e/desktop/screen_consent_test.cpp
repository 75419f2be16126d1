// `native.connect` over stdio where the runtime has a display but may not control the computer:
// the accessibility check comes before any consent dialog, so the request fails with the failure
// the person reads and nothing is shared. (Where no display answers at all, the machine has no
// desktop to lend, which the installed tree's tests show.)

#include <gtest/gtest.h>

#include "desktop/installed_runtime.hpp"

namespace kovra::e2e {
namespace {

TEST(ScreenConsent, ConnectWithoutAccessibilityFailsBeforeAnyDialog) {
  if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
  InstalledRuntime installed;
  // No session bus, so no accessibility bus, neither for the runtime nor for its probe.
  RuntimeProcess program({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kovra-bus"},
                         installed.program().string());
  program.send(request("init", "runtime.init", init_params(installed.data_dir())));
  auto initialised = program.read_reply(60s);
  ASSERT_TRUE(initialised && initialised->as_object().contains("result"));

  program.send(request("c", "native.connect"));
  auto reply = program.read_reply(60s);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->as_object().contains("error")) << json::to_string(*reply);
  EXPECT_EQ(reply->at("error").at("code"), "device_control_permission_missing");
  EXPECT_EQ(reply->at("error").at("message"),
            "Trong Cài đặt hệ thống → Quyền riêng tư & Bảo mật → Trợ năng, bật mục “Kovra” (không phải “Kovra "
            "Capture”), rồi gửi lại công việc. Nếu “Kovra” đã bật mà vẫn báo thiếu, chọn mục đó, bấm “−” để xoá, rồi "
            "bấm “+” và thêm lại Kovra từ thư mục Ứng dụng.");

  program.send(request("s", "native.status"));
  auto status = program.read_reply();
  ASSERT_TRUE(status && status->as_object().contains("result"));
  EXPECT_EQ(status->at("result").at("connected"), false);
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
}  // namespace kovra::e2e
