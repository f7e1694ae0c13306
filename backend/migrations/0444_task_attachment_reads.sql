-- task_attachments: "<external_event_id>/<file>", written by the school's own system. A
-- parent reads an object only while the calendar event its first folder names is one they
-- may read (the calendar events' own policy decides); nobody else reads or writes it.
drop policy if exists task_attachments_of_the_parent on storage.objects;
create policy task_attachments_of_the_parent on storage.objects
    for select to authenticated
    using (bucket_id = 'task_attachments'
           and (storage.foldername(name))[1] in (select e.external_event_id from nursery.calendar_events e));
