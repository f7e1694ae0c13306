-- A profile's picture is an object of this backend's own avatars bucket, in the owner's own
-- folder: the address starts with the storage's public address, the setting
-- app.storage_url, followed by "/object/public/avatars/<owner id>/<file name>". Any other
-- host, a user name or port in front of the host, or a "." or ".." step is refused, so a
-- contact's client never fetches a picture from a host the profile's owner picked.
--
-- The local devserver sets app.storage_url on its own connections (its --public-url,
-- by default http://127.0.0.1:<port>, followed by /storage/v1). A hosted project sets it
-- once for its database, as its postgres user:
--   alter database postgres set app.storage_url = 'https://<project ref>.supabase.co/storage/v1';
-- While it is not set, every new picture is refused and the error says so.

create or replace function public.profiles_field_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
    v_storage text := rtrim(coalesce(current_setting('app.storage_url', true), ''), '/');
    v_prefix  text := v_storage || '/object/public/avatars/' || new.id::text || '/';
begin
    if (tg_op = 'INSERT' or new.display_name is distinct from old.display_name)
       and new.display_name is not null and public.utf16_length(new.display_name) not between 1 and 50 then
        raise exception 'the display name must have 1 to 50 characters' using errcode = '22023';
    end if;
    if (tg_op = 'INSERT' or new.avatar_url is distinct from old.avatar_url) and new.avatar_url is not null then
        if v_storage = '' then
            raise exception 'no picture is accepted while the backend''s storage address (app.storage_url) is not set'
                using errcode = '22023';
        end if;
        if char_length(new.avatar_url) > 2048 or left(new.avatar_url, char_length(v_prefix)) <> v_prefix then
            raise exception 'the avatar is an object of this backend''s avatars bucket in the profile''s own folder'
                using errcode = '22023';
        end if;
        if substr(new.avatar_url, char_length(v_prefix) + 1) !~ '^[A-Za-z0-9_-][A-Za-z0-9._-]*$' then
            raise exception 'the avatar''s file name has only letters, digits, ".", "_" and "-" and does not start with "."'
                using errcode = '22023';
        end if;
    end if;
    return new;
end;
$$;
