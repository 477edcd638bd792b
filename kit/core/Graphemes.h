#pragma once

#include <QString>
#include <QStringList>

namespace KestruneKit {

// Splits text into user-perceived characters (extended grapheme clusters, with emoji sequences
// joined by zero-width joiners kept whole), using ICU's full segmentation rules.
QStringList graphemeClusters(const QString& text);

} // namespace KestruneKit
