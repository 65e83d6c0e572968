// The results table: one row per job with its operation, status and input name, coloured
// by status. Double-clicking a row shows its messages.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/logic/result_rows.h"

class FileListingComponent : public juce::Component, public juce::TableListBoxModel {
public:
    enum ColumnId { kFilenameColumn = 1, kOperationColumn = 2, kStatusColumn = 3 };

    FileListingComponent();
    ~FileListingComponent() override;

    // A row for a new job; the table is refreshed and the name column sized to fit.
    void appendRow(const ConversionJob& job);
    void updateRowFromJob(const ConversionJob& job);
    void appendToProcessingRows(const juce::String& line);
    void setRowStatus(int jobId, int status);
    void markRowScan(int jobId);
    void markRowNameConflict(int jobId);
    const ResultRows& rows() const { return rows_; }
    juce::TableListBox& table() { return table_; }

    int getNumRows() override;
    void paintRowBackground(juce::Graphics& g, int row, int width, int height,
                            bool selected) override;
    void paintCell(juce::Graphics& g, int row, int column, int width, int height,
                   bool selected) override;
    void cellDoubleClicked(int row, int column, const juce::MouseEvent& event) override;
    int getColumnAutoSizeWidth(int column) override;
    void resized() override;

    // Opens the processing-result dialog of a row (what a double click does).
    void showRowMessages(int row);

private:
    void refresh();

    ResultRows rows_;
    juce::Font font_{14.0f, juce::Font::plain};
    juce::TableListBox table_{"Results", this};
};

// The processing-result dialog: one row's messages, read-only, and an OK button.
class BadFilesDlg : public juce::Component, private juce::Button::Listener {
public:
    BadFilesDlg();
    void setMessages(const juce::String& text);
    void resized() override;

private:
    void buttonClicked(juce::Button*) override;

    juce::TextEditor text_;
    juce::TextButton ok_{"OK"};
};

// Runs the processing-result dialog modally over the given messages.
int runProcessingResultDialog(const juce::String& messages);
