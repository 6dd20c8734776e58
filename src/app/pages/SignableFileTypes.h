#pragma once

// The file types the empty any-file sign page lists as signable: for display only, nothing is
// filtered, sorted or checked by it.

#include <QList>
#include <QString>

namespace tavremul::pages {

// One row of a type table: the type's name, its extensions (separated by two spaces) and what
// signing does with it.
struct SignableType {
    QString name;
    QString extensions;
    QString description;

    bool operator==(const SignableType&) const = default;
};

namespace SignableFileTypes {

// The ten rows, with the texts of the interface language at the time of the call.
QList<SignableType> files();

}  // namespace SignableFileTypes

}  // namespace tavremul::pages
