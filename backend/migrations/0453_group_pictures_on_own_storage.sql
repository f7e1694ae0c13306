-- A group's picture is an object of this backend's own avatars bucket, in the group's own
-- folder: "<app.storage_url>/object/public/avatars/groups/<conversation id>/<file name>", as
-- a profile's picture is in its owner's folder. Any other host, folder or bucket is refused,
-- so the members' clients never fetch a picture from a host the group's admin picked.
-- A hosted project sets app.storage_url once (see the profile pictures' rule).

create or replace function public.conversations_avatar_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    v_storage text := rtrim(coalesce(current_setting('app.storage_url', true), ''), '/');
    v_prefix  text := v_storage || '/object/public/avatars/groups/' || new.id::text || '/';
begin
    if (tg_op = 'INSERT' or new.avatar_url is distinct from old.avatar_url) and new.avatar_url is not null then
        if v_storage = '' then
            raise exception 'no picture is accepted while the backend''s storage address (app.storage_url) is not set'
                using errcode = '22023';
        end if;
        if char_length(new.avatar_url) > 2048 or left(new.avatar_url, char_length(v_prefix)) <> v_prefix then
            raise exception 'the group''s picture is an object of this backend''s avatars bucket in the group''s own folder'
                using errcode = '22023';
        end if;
        if substr(new.avatar_url, char_length(v_prefix) + 1) !~ '^[A-Za-z0-9_-][A-Za-z0-9._-]*$' then
            raise exception 'the picture''s file name has only letters, digits, ".", "_" and "-" and does not start with "."'
                using errcode = '22023';
        end if;
    end if;
    return new;
end;
$$;
revoke all on function public.conversations_avatar_guard() from public, anon, authenticated;

drop trigger if exists conversations_avatar_guard on public.conversations;
create trigger conversations_avatar_guard
    before insert or update on public.conversations
    for each row execute function public.conversations_avatar_guard();
