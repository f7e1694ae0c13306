import QtQuick

// A named icon of the Material Icons font, which draws as plain outlines in every Qt Quick
// renderer (colour emoji and symbol fallbacks do not). Unknown names draw nothing.
Text {
    id: icon
    textFormat: Text.PlainText
    property string glyph: "person"
    property color tint: "#808080"
    property real size: 16

    readonly property var codepoints: ({
        person: "\ue7fd", person_add: "\ue7fe", bell_off: "\ue7f6", bell_ring: "\ue7f7", pin: "\uf10d", block: "\ue14b",
        close: "\ue5cd", more: "\ue5d4", warning: "\ue002", send: "\ue163", star: "\ue838",
        forward: "\ue154", campaign: "\uef49", shield: "\ue9e0", check: "\ue5ca", error: "\ue000",
        lock: "\ue897", eye_off: "\ue8f5", hub: "\ue9f4", refresh: "\ue5d5", devices: "\ue1b1",
        history: "\ue889", qr: "\uef6b", back: "\ue5c4", down: "\ue5db", group: "\ue7ef", chat: "\ue0b7",
        add: "\ue145", next: "\ue5c8", visible: "\ue8f4", settings: "\ue8b8", cloud_off: "\ue2c1",
        info: "\ue88e", forum: "\ue0bf", search: "\ue8b6", search_off: "\uea76", edit: "\ue3c9",
        link_off: "\ue16f", link: "\ue157", palette: "\ue40a", chat_bubble_outline: "\ue0cb",
        bookmark_remove: "\ue59a", bookmark_added: "\ue599", download: "\uf090", cleaning_services: "\uf0ff", schedule: "\ue8b5",
        support_agent: "\uf0e2", terminal: "\ueb8e", logout: "\ue9ba", delete: "\ue872",
        delete_forever: "\ue92b", camera: "\ue412", photo_library: "\ue413", alternate_email: "\ue0e6",
        reply: "\ue15e", format_quote: "\ue244", copy: "\ue14d", flag: "\ue153", checklist: "\ue6b1", star_border: "\ue83a",
        person_remove: "\uef66", login: "\uea77", call_made: "\ue0b2", call_received: "\ue0b5",
        call_missed: "\ue0b4", call_end: "\ue0b1", phone_callback: "\ue649", videocam: "\ue04b", gif: "\ue908", mood: "\ue7f2",
        image: "\ue3f4", play: "\ue037", keyboard_up: "\ue316", keyboard_down: "\ue313", attach_file: "\ue226",
        pause: "\ue034", play_circle: "\ue1c4", pause_circle: "\ue1a2", arrow_upward: "\ue5d8",
        video_file: "\ueb87", audio_file: "\ueb82", picture_as_pdf: "\ue415", description: "\ue873",
        table_chart: "\ue265", slideshow: "\ue41b", archive: "\ue149", text_fields: "\ue262",
        insert_drive_file: "\ue24d", error_outline: "\ue001", open_in_new: "\ue89e",
        sticky_note: "\uf1fc", mic: "\ue029", keyboard: "\ue312", chevron_left: "\ue5cb", chevron_right: "\ue5cc", lock_open: "\ue898", emoji_symbols: "\uea1e", pets: "\ue91d", fastfood: "\ue57a", directions_run: "\ue566", location_city: "\ue7f1", lightbulb: "\ue0f0",
        broken_image: "\ue3ad", collections: "\ue3b6", file_upload: "\ue2c6",
        group_add: "\ue7f0", check_circle: "\ue86c", radio_unchecked: "\ue836",
        timer: "\ue425", timer_off: "\ue426", verified_user: "\ue8e8", desktop_windows: "\ue30c", smartphone: "\ue32c",
        android: "\ue859", wifi_off: "\ue648", desktop_access_disabled: "\ue99d",
        remove_circle_outline: "\ue15d", remove_moderator: "\ue9d4",
        filter_list: "\ue152", calendar_today: "\ue935", repeat: "\ue040", cancel: "\ue5c9", today: "\ue8df",
        view_module: "\ue8f0", view_agenda: "\ue8e9", list: "\ue896", event: "\ue878", view_day: "\ue8ed", people: "\ue7fb", call: "\ue0b0",
        restore: "\ue8b3", auto_delete: "\uea4c",
        share: "\ue80d", hourglass: "\ue88b", hd: "\ue052", compress: "\ue94d", tune: "\ue429", high_quality: "\ue024",
        crop: "\ue3be", brush: "\ue3ae", expand_more: "\ue5cf", add_photo_alternate: "\ue43e", cameraswitch: "\uefeb",
        mic_off: "\ue02b", volume_up: "\ue050", volume_down: "\ue04d", phone_in_talk: "\ue61d",
        rotate_left: "\ue419", rotate_right: "\ue41a", flip: "\ue3e8",
        school: "\ue80c", note: "\ue06f"
    })

    text: codepoints[glyph] || ""
    color: tint
    font.family: "Material Icons"
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
