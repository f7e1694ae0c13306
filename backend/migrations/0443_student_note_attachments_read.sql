-- A parent reads an object of student_note_attachments only while a note they may read (of
-- a child enrolled to them, not withdrawn) names it among its attachments; the school's
-- system writes the objects as the service role. The note's policy decides whose notes.
create or replace function nursery.note_names_attachment(p_name text)
returns boolean
language sql
stable
set search_path = ''
as $$
    select exists (
        select 1
          from nursery.student_notes n, unnest(n.attachment_urls) u(url)
         where n.deleted_at is null
           and right(split_part(u.url, '?', 1), char_length(p_name) + 26) = '/student_note_attachments/' || p_name)
$$;
revoke all on function nursery.note_names_attachment(text) from public, anon;
grant execute on function nursery.note_names_attachment(text) to authenticated, service_role;

drop policy if exists student_note_attachments_of_the_parent on storage.objects;
create policy student_note_attachments_of_the_parent on storage.objects
    for select to authenticated
    using (bucket_id = 'student_note_attachments' and nursery.note_names_attachment(name));
