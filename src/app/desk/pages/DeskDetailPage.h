#pragma once

// The detail of one envelope, shown by the desk list pages in place of their list while the list
// model holds an open detail: a back button, then the envelope's information (sender, status,
// dates, signing order, message) with a button to the envelope on its desk web site, its
// documents with sizes and SHA-256 digests, its recipients in signing order, its 20 newest
// history events, and for a completed envelope the download of its signed package. It loads and
// changes nothing itself: every action goes through the list model, and the page redraws when
// the model's detail changes. GUI thread.

#include <QWidget>
#include <optional>
#include <vector>

#include "app/desk/pages/DeskUI.h"
#include "app/model/Page.h"
#include "desk/model/DeskEnvelopeModels.h"

class QPushButton;
class QVBoxLayout;

namespace tavremul {

class DeskDetailPage : public QWidget {
    Q_OBJECT

public:
    // Events shown in the history, newest first.
    static constexpr std::size_t historyLength = 20;

    // Recipients by signing order, ascending; equal orders keep the server's order.
    static std::vector<Recipient> recipientsInOrder(const std::vector<Recipient>& recipients);
    // The newest events first (undated ones last, in the server's order), at most 20.
    static std::vector<EnvelopeEvent> newestEvents(const std::vector<EnvelopeEvent>& events);

    // `page` is the list page the detail was opened from: it names the back button. The shared
    // list model when null.
    explicit DeskDetailPage(app::Page page, DeskUI* model = nullptr, QWidget* parent = nullptr);

    QPushButton* backButton() const { return back_; }
    // Builds the page anew from the model's detail.
    void rebuild();

private:
    QList<QWidget*> content(const std::optional<EnvelopeDetail>& value, DeskSource source);
    QList<QWidget*> info(const EnvelopeDetail& value);
    QWidget* documentRow(const EnvelopeDocument& document);
    QWidget* recipientRow(const Recipient& recipient);
    QWidget* eventRow(const EnvelopeEvent& event);

    app::Page page_;
    DeskUI& model_;
    QPushButton* back_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    QWidget* shell_ = nullptr;
    std::optional<DeskUI::Detail> shown_;
};

}  // namespace tavremul
