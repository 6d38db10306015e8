// kvst: the desktop application.
#include "app/shell/startup.h"

int main(int argc, char** argv) {
    return start_application(argc, argv);
}
