-- Storage buckets and who may touch their objects.
-- media_files: encrypted message media at "encrypted_<kind>_messages/<sender id>/<message id>.enc",
-- fetched by its public address; only the sender writes and removes it.
-- avatars: "<user id>/avatar_<ms>.jpg" written by that user, "groups/<conversation id>/..."
-- by the conversation's members; fetched by public address.
-- task_attachments, student_note_attachments: private, read through the API only.
insert into storage.buckets (id, name, public)
values ('media_files', 'media_files', true),
       ('avatars', 'avatars', true),
       ('task_attachments', 'task_attachments', false),
       ('student_note_attachments', 'student_note_attachments', false)
on conflict (id) do nothing;

drop policy if exists media_files_sender_reads on storage.objects;
create policy media_files_sender_reads on storage.objects
    for select to authenticated
    using (bucket_id = 'media_files' and (storage.foldername(name))[2] = auth.uid()::text);

drop policy if exists media_files_sender_writes on storage.objects;
create policy media_files_sender_writes on storage.objects
    for insert to authenticated
    with check (bucket_id = 'media_files'
                and array_length(storage.foldername(name), 1) = 2
                and (storage.foldername(name))[1] in ('encrypted_image_messages', 'encrypted_video_messages',
                                                      'encrypted_voice_messages', 'encrypted_document_messages',
                                                      'encrypted_sticker_messages')
                and (storage.foldername(name))[2] = auth.uid()::text);

drop policy if exists media_files_sender_updates on storage.objects;
create policy media_files_sender_updates on storage.objects
    for update to authenticated
    using (bucket_id = 'media_files' and (storage.foldername(name))[2] = auth.uid()::text)
    with check (bucket_id = 'media_files' and (storage.foldername(name))[2] = auth.uid()::text);

drop policy if exists media_files_sender_removes on storage.objects;
create policy media_files_sender_removes on storage.objects
    for delete to authenticated
    using (bucket_id = 'media_files' and (storage.foldername(name))[2] = auth.uid()::text);

-- Whether the object name is one the user may write in avatars.
create or replace function public.may_write_avatar(p_name text)
returns boolean
language sql
stable
set search_path = public, pg_temp
as $$
    select case
        when (storage.foldername(p_name))[1] = 'groups' and array_length(storage.foldername(p_name), 1) = 2 then
            exists (select 1 from public.participants p
                    where p.conversation_id::text = (storage.foldername(p_name))[2]
                      and p.user_id = auth.uid() and p.left_at is null)
        else array_length(storage.foldername(p_name), 1) = 1 and (storage.foldername(p_name))[1] = auth.uid()::text
    end
$$;
revoke all on function public.may_write_avatar(text) from public, anon;
grant execute on function public.may_write_avatar(text) to authenticated, service_role;

drop policy if exists avatars_writers_read on storage.objects;
create policy avatars_writers_read on storage.objects
    for select to authenticated
    using (bucket_id = 'avatars' and public.may_write_avatar(name));

drop policy if exists avatars_writers_insert on storage.objects;
create policy avatars_writers_insert on storage.objects
    for insert to authenticated
    with check (bucket_id = 'avatars' and public.may_write_avatar(name));

drop policy if exists avatars_writers_update on storage.objects;
create policy avatars_writers_update on storage.objects
    for update to authenticated
    using (bucket_id = 'avatars' and public.may_write_avatar(name))
    with check (bucket_id = 'avatars' and public.may_write_avatar(name));

drop policy if exists avatars_writers_remove on storage.objects;
create policy avatars_writers_remove on storage.objects
    for delete to authenticated
    using (bucket_id = 'avatars' and public.may_write_avatar(name));
