// Telling a machine whose only OpenGL is a software renderer, on which the web view paints
// without compositing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/software_gl.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

TEST(SoftwareGl, OnlyAGraphicsDeviceNodeSendsTheQuestionToEgl) {
  struct Case {
    const char* name;
    std::vector<const char*> nodes;  // files under the device folder
    bool egl_answer;
    bool expected;
    bool egl_asked;
  };
  const Case cases[] = {
      {"no device folder", {}, false, true, false},
      {"a display controller without render node", {"dri/card0"}, false, true, false},
      {"a render node of a hardware renderer", {"dri/card0", "dri/renderD128"}, false, false, true},
      {"a render node of a software renderer", {"dri/renderD128"}, true, true, true},
      {"NVIDIA's control device", {"nvidiactl"}, false, false, true},
  };
  for (const auto& c : cases) {
    std::string pattern = (fs::temp_directory_path() / "qel-dev-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dev = pattern;
    for (const char* node : c.nodes) {
      fs::create_directories((dev / node).parent_path());
      std::ofstream(dev / node) << "";
    }
    bool asked = false;
    bool answer = only_software_gl(c.nodes.empty() ? dev / "missing" : dev, [&] {
      asked = true;
      return c.egl_answer;
    });
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(asked, c.egl_asked) << c.name;
    fs::remove_all(dev);
  }
}

TEST(SoftwareGl, TheEglDevicesOfAMachineWithoutRenderNodeAreAllSoftware) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a graphics device";
  if (fs::exists("/dev/nvidiactl", ec)) GTEST_SKIP() << "this machine has a graphics device";
  // Mesa lists its software renderer as an EGL device of its own; nothing else is there.
  EXPECT_TRUE(egl_devices_all_software());
}

}  // namespace
}  // namespace qel::platform
