// Elsewhere than on Windows there is one form: the program as it was started.
#include "app/windows_form.hpp"

namespace merrowfen::app {

WindowsForm windows_form() {
    return WindowsForm::Plain;
}

int run_in_form(std::vector<std::string>& /*args*/, const std::function<int()>& program) {
    return program();
}

}  // namespace merrowfen::app
