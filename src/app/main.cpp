#include <QApplication>

#include "app/OrdaxApplication.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return ordax::runOrdaxApplication(application);
}
