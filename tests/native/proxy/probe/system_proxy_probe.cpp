// Prints the reply of one `system_proxy` call: "json " or "error " followed by its body.
#include <iostream>

#include "support/test_app.hpp"

int main() {
  auto app = std::make_shared<qel::test::TestApp>();
  auto r = qel::test::call(app, "system_proxy");
  if (!r.handled) return 2;
  std::cout << (r.is_error() ? "error " : "json ") << r.reply.body << std::flush;
  return 0;
}
