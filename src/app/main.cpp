// Entry point of the tavremul program.
#include "app/shell/TavremulApp.h"

int main(int argc, char** argv) {
    return tavremul::app::TavremulApp::main(argc, argv);
}
