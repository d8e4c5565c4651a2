#pragma once

// One text field of every element of a list, in order: a list's order or
// contents compared in one assertion.

#include <QString>
#include <QStringList>

namespace quorvell::test {

template <class List, class T> QStringList fieldsOf(const List& list, QString T::*field)
{
    QStringList out;
    for (const auto& element : list) {
        out << element.*field;
    }
    return out;
}

} // namespace quorvell::test
