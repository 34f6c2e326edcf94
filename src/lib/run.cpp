#include "lib/run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "credentials/secret_store.hpp"
#include "lib/setup.hpp"
#include "platform/private_files.hpp"
#include "runtime/runtime.hpp"
#include "shell/core_plugins.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/shell.hpp"

namespace qel::lib {

void run() { run_with(context(), command_table()); }

void run_with(const Context& context, const CommandTable& commands) {
  // Before any thread or helper process starts: everything made from here on, the web view's
  // storage included, is the user's alone.
  platform::make_new_files_private();
  runtime::bound_allocator();
  // The page's first native call would otherwise start the run time's threads, and the first
  // task on each would set up its allocator arena, while the page waits to render. Started here,
  // they are ready long before the web process has loaded the page.
  runtime::warm_up();
  shell::Builder builder;
  builder.plugin(shell::process_plugin());
  builder.invoke_handler([&commands](Call call) { return command_dispatcher(commands, std::move(call)); });
  builder.setup([](shell::Shell& app) { return setup_app(app); });
  // The page's token load reads where credentials are kept before its first render; known here
  // at once, it needs no call for it.
  builder.page_facts([] { return boost::json::object{{"secret_storage_info", credentials::secret_storage_info()}}; });

  const auto& args = shell::current_process().arguments;
  shell::gtk::Options options;
  options.automation = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation") != args.end();
  auto app = builder.build(context, shell::gtk::backend_factory(options));
  if (!app) {
    std::fprintf(stderr, "error while running qel: %s\n", app.error().c_str());
    std::exit(EXIT_FAILURE);
  }

  auto code = (*app)->run();
  if (!code) {
    std::fprintf(stderr, "Failed to setup app: %s\n", code.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  std::exit(*code);
}

}  // namespace qel::lib
