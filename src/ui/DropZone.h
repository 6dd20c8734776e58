#pragma once

// The large target where the user drops files or presses a button to choose them, with the kinds
// of file the page takes shown as small tags.

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>

class QMimeData;

namespace tavremul::ui {

// The local files and folders among `urls` that exist now, in order; everything else (remote
// addresses, missing paths) is left out.
QStringList existingLocalPaths(const QList<QUrl>& urls);

// Small outlined tags (11, secondary, in a capsule) in centred rows with 6 pixels between them.
class FlowTags : public QWidget {
    Q_OBJECT

public:
    explicit FlowTags(const QStringList& tags, QWidget* parent = nullptr);
};

class DropZone : public QWidget {
    Q_OBJECT

public:
    struct Texts {
        QString title;        // the invitation to drop files (17 semibold)
        QString orText;       // the small line between the title and the button
        QString buttonTitle;  // the caption of the choose button
    };
    // The zone is exactly `height` pixels high without tags and `height` + 32 with them.
    static constexpr int tagsExtraHeight = 32;

    // `choose` runs when the button is pressed. `dropped` runs once per drop that brought at
    // least one existing file or folder, with their absolute paths, on the GUI thread after the
    // drop has finished; never with an empty list.
    DropZone(Texts texts, const QStringList& tags, int height, std::function<void()> choose,
             std::function<void(const QStringList& paths)> dropped, QWidget* parent = nullptr);

    // Changes the height without tags (the verification page lowers it once it shows a result).
    void setZoneHeight(int height);

    // True while a drag carrying local files hovers over the zone.
    bool isTargeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static bool carriesLocalFiles(const QMimeData* mime);
    void setTargeted(bool targeted);

    std::function<void(const QStringList&)> dropped_;
    bool hasTags_;
    bool targeted_ = false;
};

}  // namespace tavremul::ui
