/*
 * Shows the ResultRows in a three-column table and answers the table model's calls for row count,
 * cell painting and auto-size widths. Each row change is passed to ResultRows and followed by a
 * refresh. Double-clicking a cell opens a modal dialog with that row's joined messages.
 * BadFilesDlg is that dialog's content: read-only scrolling text and an OK button.
 */
#include "app/ui/file_listing.h"

#include "app/ui/dialog_window.h"

namespace {

// Shared by all three columns; only Status and Filename add resizable.
constexpr int kColumnFlags = juce::TableHeaderComponent::visible |
                             juce::TableHeaderComponent::draggable |
                             juce::TableHeaderComponent::appearsOnColumnMenu;

}  // namespace

FileListingComponent::FileListingComponent() {
    table_.setOutlineThickness(1);
    table_.setMultipleSelectionEnabled(false);
    auto& header = table_.getHeader();
    // Minimum and maximum are both 120, so Operation stays at one width.
    header.addColumn("Operation", kOperationColumn, 120, 120, 120, kColumnFlags);
    header.addColumn("Status", kStatusColumn, 100, 100, 200,
                     kColumnFlags | juce::TableHeaderComponent::resizable);
    // A maximum of -1 leaves the filename column without an upper limit.
    header.addColumn("Filename", kFilenameColumn, 500, 300, -1,
                     kColumnFlags | juce::TableHeaderComponent::resizable);
    addAndMakeVisible(table_);
}

// Detaching the model first keeps the table from calling back into this component while it is
// destroyed.
FileListingComponent::~FileListingComponent() { table_.setModel(nullptr); }

void FileListingComponent::refresh() {
    table_.updateContent();
    table_.repaint();
}

void FileListingComponent::appendRow(const ConversionJob& job) {
    rows_.append(job);
    table_.updateContent();
    // Each append re-fits the filename column to the widest display name.
    table_.autoSizeColumn(kFilenameColumn);
    table_.repaint();
}

void FileListingComponent::updateRowFromJob(const ConversionJob& job) {
    rows_.updateFromJob(job);
    refresh();
}

void FileListingComponent::appendToProcessingRows(const juce::String& line) {
    // No refresh: the table shows no messages, and the messages dialog reads them when it opens.
    rows_.appendToProcessing(line);
}

void FileListingComponent::setRowStatus(int jobId, int status) {
    rows_.setStatus(jobId, status);
    refresh();
}

void FileListingComponent::markRowScan(int jobId) {
    rows_.markScan(jobId);
    refresh();
}

void FileListingComponent::markRowNameConflict(int jobId) {
    rows_.markNameConflict(jobId);
    refresh();
}

int FileListingComponent::getNumRows() { return rows_.size(); }

void FileListingComponent::paintRowBackground(juce::Graphics& g, int, int, int, bool selected) {
    // Unselected rows get no fill, so the table's own background shows.
    if (selected)
        g.fillAll(juce::Colour(0xffadd8e6));
}

void FileListingComponent::paintCell(juce::Graphics& g, int rowNumber, int column, int width,
                                     int height, bool) {
    const ResultRows::Row* row = rows_.row(rowNumber);
    if (!row)
        return;
    g.setColour(juce::Colours::black);
    g.setFont(font_);
    juce::String text;
    switch (column) {
    case kFilenameColumn: text = row->job.getDisplayName(); break;
    case kOperationColumn: text = outputOperationName(row->job.outputType); break;
    case kStatusColumn: {
        const StatusLook look = ResultRows::statusLook(*row);
        text = look.text;
        g.setColour(juce::Colour(look.colour));
        break;
    }
    default: break;
    }
    // Text is inset 2 pixels on each side and ends in an ellipsis when too long; a faint 1-pixel
    // line at the cell's right edge then separates the columns.
    g.drawText(text, 2, 0, width - 4, height, juce::Justification::centredLeft, true);
    g.setColour(juce::Colours::black.withAlpha(0.2f));
    g.fillRect(width - 1, 0, 1, height);
}

void FileListingComponent::cellDoubleClicked(int row, int, const juce::MouseEvent&) {
    showRowMessages(row);
}

void FileListingComponent::showRowMessages(int row) {
    // An out-of-range row opens nothing.
    if (rows_.row(row))
        runProcessingResultDialog(rows_.messagesText(row));
}

int FileListingComponent::getColumnAutoSizeWidth(int column) {
    switch (column) {
    // Wide enough for the longest status text.
    case kStatusColumn: return font_.getStringWidth("Finished [Output name conflict]");
    case kOperationColumn: return 120;
    case kFilenameColumn: {
        // Starts at 32 and adds 8 of padding, so the column is 40 wide when there are no rows or
        // every name is narrower.
        int widest = 32;
        for (int i = 0; i < rows_.size(); ++i)
            widest = std::max(widest, font_.getStringWidth(rows_.row(i)->job.getDisplayName()));
        return widest + 8;
    }
    default: return 0;
    }
}

void FileListingComponent::resized() {
    table_.setBounds(getLocalBounds().reduced(1));
    // Re-fitted on every resize as well as on every append.
    table_.autoSizeColumn(kFilenameColumn);
}

BadFilesDlg::BadFilesDlg() {
    text_.setMultiLine(true, true);
    text_.setReadOnly(true);
    text_.setScrollbarsShown(true);
    addAndMakeVisible(text_);
    ok_.addListener(this);
    addAndMakeVisible(ok_);
    setSize(432, 600);
}

void BadFilesDlg::setMessages(const juce::String& text) {
    text_.setText(text, juce::dontSendNotification);
}

void BadFilesDlg::resized() {
    auto area = getLocalBounds().reduced(8);
    // An 8-pixel margin, a 24-pixel button strip and an 8-pixel gap; the text takes the rest.
    ok_.setBounds(area.removeFromBottom(24).withSizeKeepingCentre(80, 24));
    area.removeFromBottom(8);
    text_.setBounds(area);
}

void BadFilesDlg::buttonClicked(juce::Button*) {
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState(1);
}

int runProcessingResultDialog(const juce::String& messages) {
    auto* content = new BadFilesDlg();
    content->setMessages(messages);
    // Opened at the same 432 x 600 that the content sets for itself.
    return runModalDialog("Processing Result", content, 432, 600);
}
