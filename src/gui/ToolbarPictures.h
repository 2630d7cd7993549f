// The toolbar's pictures (16 by 15 pixels) and the application's icon, drawn for this station.
#pragma once

#include <QIcon>

// The picture of command 32773 (start download), 32774 (stop download) or 32775 (close serial
// port); an empty icon for any other.
QIcon ToolbarPicture(int command);
// The application's icon: a board with a downward arrow.
QIcon ApplicationIcon();
