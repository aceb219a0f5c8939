// GLFW built for Windows opens a window with a WGL context and draws into it.
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

namespace {

TEST(GlfwWindows, AWindowWithAGlContextClearsAndResizes) {
  ASSERT_TRUE(glfwInit());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  GLFWwindow* window = glfwCreateWindow(320, 200, "Tandril", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  glfwMakeContextCurrent(window);
  const GLubyte* version = glGetString(GL_VERSION);
  ASSERT_NE(version, nullptr);
  // The version string begins with the major number, so its first character is enough to compare.
  EXPECT_GE(version[0], '2') << version;

  glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  unsigned char pixel[4] = {};
  // Read before the swap, because the back buffer's contents are undefined after it.
  glReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  EXPECT_EQ(pixel[0], 255);
  // Half of 255 is 127.5, which may round either way, so 127 to 129 pass.
  EXPECT_NEAR(pixel[1], 128, 1);
  EXPECT_EQ(pixel[2], 0);
  glfwSwapBuffers(window);

  glfwSetWindowSize(window, 400, 260);
  int width = 0, height = 0;
  // The new size arrives with window events; 100 waits of 0.05 s give it about 5 s.
  for (int i = 0; i < 100 && width != 400; ++i) {
    glfwWaitEventsTimeout(0.05);
    glfwGetFramebufferSize(window, &width, &height);
  }
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 260);

  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace
