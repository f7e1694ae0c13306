#include "velm_rodavuz/screens/chat/send_previews.h"

#include <gtest/gtest.h>

using namespace velm::app;

// The label finds an extension anywhere in the name; the icon only at its end, and the MIME
// type decides first for both.
TEST(DocumentPreview, TypeLabelsIconsAndSizes) {
    struct Case {
        const char *name, *mime, *label, *icon;
    };
    for (const Case& c : {
             Case{"report.PDF", "", "PDF Document", "picture_as_pdf"},
             Case{"notes.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Word Document",
                  "description"},
             Case{"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                  "PowerPoint Presentation", "slideshow"},
             Case{"photo.jpg.txt", "text/plain", "Image", "text_fields"},
             Case{"budget.xlsx", "", "Excel Spreadsheet", "table_chart"},
             Case{"backup.tar", "", "Document", "archive"},
             Case{"song.flac", "", "Document", "audio_file"},
             Case{"clip.MOV", "", "Video", "video_file"},
             Case{"files.zip", "application/zip", "Archive", "archive"},
             Case{"data.bin", "", "Document", "insert_drive_file"},
         }) {
        EXPECT_EQ(DocumentPreviewScreen::documentTypeText(c.name, c.mime), c.label) << c.name;
        EXPECT_EQ(DocumentPreviewScreen::documentTypeIcon(c.name, c.mime), c.icon) << c.name;
    }
    EXPECT_EQ(previewSizeText(1023), "1023 B");
    EXPECT_EQ(previewSizeText(1024), "1.0 KB");
    EXPECT_EQ(previewSizeText(1572864), "1.5 MB");
    EXPECT_EQ(previewSizeText(1073741824), "1.0 GB");
}
